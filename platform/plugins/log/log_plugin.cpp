#include "platform/plugins/log/log_plugin.hpp"

#include "platform/webapp/app.hpp"

namespace platform::log {

std::expected<void, std::string> LogPlugin::initialize(webapp::App& app,
                                                       const boost::json::value* config) {
  (void)config;
  const auto& identity = app.context().config;
  for (const auto& target : settings_.targets) {
    const std::filesystem::path base = local_app_data_dir();
    if (base.empty()) return std::unexpected("no folder for local application data: set HOME");
    LogSettings settings;
    settings.folder = base / identity.identifier / "logs";
    settings.file_name =
        target.file_name.empty() ? identity.product_name + ".log" : target.file_name;
    settings.level = settings_.level;
    settings.max_file_size = settings_.max_file_size;
    if (auto installed = install(std::move(settings)); !installed) {
      return std::unexpected(installed.error().message);
    }
  }
  return {};
}

}  // namespace platform::log
