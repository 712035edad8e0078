/*
 * Turns the plug-in's settings into one `LogSettings` per target and installs each in turn. It
 * then routes the framework's own records into the same log through `record_framework`.
 */
#include "platform/plugins/log/log_plugin.hpp"

#include "platform/webapp/app.hpp"
#include "platform/webapp/log.hpp"

namespace platform::log {

namespace {

// Maps the framework's levels one to one; an out-of-range value becomes Trace, the least severe.
Level level_of(webapp::LogLevel level) {
  switch (level) {
    case webapp::LogLevel::Error:
      return Level::Error;
    case webapp::LogLevel::Warn:
      return Level::Warn;
    case webapp::LogLevel::Info:
      return Level::Info;
    case webapp::LogLevel::Debug:
      return Level::Debug;
    case webapp::LogLevel::Trace:
      return Level::Trace;
  }
  return Level::Trace;
}

void record_framework(webapp::LogLevel level, std::string_view target,
                      std::string_view message) noexcept {
  record(level_of(level), target, message);
}

}  // namespace

std::expected<void, std::string> LogPlugin::initialize(webapp::App& app,
                                                       const boost::json::value* config) {
  (void)config;
  const auto& identity = app.context().config;
  // Each install replaces the previous one, so only the last target's file receives later records,
  // and a failure returns before the framework sink is set. With no targets the framework sink is
  // still set, and `record` drops everything because nothing is installed.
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
  webapp::set_log_sink(&record_framework);
  return {};
}

}  // namespace platform::log
