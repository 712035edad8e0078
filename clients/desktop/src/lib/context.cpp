#include "clients/desktop/src/lib/context.hpp"

#include <boost/json.hpp>

#include "clients/desktop/codegen/context_gen/generated_config.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/webapp/assets/generated_asset_table.hpp"

namespace lensdeck {

// The executable links one asset table: the shipped web user interface, or the fixture folder
// of a test build.
const platform::webapp::AssetTable& embedded_asset_table() {
  return platform::webapp::generated_asset_table();
}

namespace {

platform::webapp::CspMap policy_map() {
  platform::webapp::CspMap map;
  for (const auto& directive : generated::csp) {
    platform::webapp::CspSources sources;
    if (directive.form == generated::CspForm::List) {
      sources.value = std::vector<std::string>(directive.sources.begin(), directive.sources.end());
    } else {
      sources.value = std::string(directive.sources.empty() ? "" : directive.sources.front());
    }
    map.emplace(std::string(directive.name), std::move(sources));
  }
  return map;
}

template <class T>
T constant_or_die(std::expected<T, std::string> value, std::string_view what) {
  // The generators validated these constants at build time; a failure here is a broken build.
  if (!value) platform::runtime::fatal_stop(what, value.error());
  return std::move(*value);
}

}  // namespace

platform::webapp::Context build_generated_context(const platform::webapp::AssetTable& assets) {
  platform::webapp::Context context;
  auto& config = context.config;
  config.product_name = generated::product_name;
  config.version = generated::version;
  config.identifier = generated::identifier;

  config.security.csp = policy_map();
  config.security.freeze_prototype = generated::freeze_prototype;
  config.security.dangerous_disable_asset_csp_modification =
      generated::dangerous_disable_asset_csp_modification;

  auto dev_url = platform::url::parse(generated::dev_url);
  if (!dev_url)
    platform::runtime::fatal_stop("invalid development address", dev_url.error().message);
  config.dev_url = std::move(*dev_url);
  auto version = constant_or_die(platform::webapp::SemVer::parse(generated::version),
                                 "invalid package version");

  for (const auto& section : generated::plugins) {
    boost::system::error_code ec;
    auto value = boost::json::parse(section.json, ec);
    if (ec) platform::runtime::fatal_stop("invalid plug-in settings", ec.message());
    config.plugins.emplace(std::string(section.plugin), std::move(value));
  }
  config.bundle_icons.assign(generated::bundle_icons.begin(), generated::bundle_icons.end());

  context.capabilities = generated::capability_table;

  context.package.name = config.product_name;
  context.package.version = std::move(version);
  context.package.description = config.product_name;

  context.assets = &assets;
  context.default_window_icon.rgba = generated::default_window_icon_rgba;
  context.default_window_icon.width = generated::default_window_icon_width;
  context.default_window_icon.height = generated::default_window_icon_height;
  return context;
}

}  // namespace lensdeck
