#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/url/url.hpp"
#include "platform/webapp/assets/asset_table.hpp"
#include "platform/webapp/assets/csp.hpp"
#include "platform/webapp/capability/capability.hpp"
#include "platform/webapp/config/semver.hpp"

namespace platform::webapp {

struct SecurityConfig {
  CspMap csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
};

/// The application configuration, as the build generated it.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  SecurityConfig security;
  std::optional<url::Url> dev_url;
  std::vector<std::string> bundle_icons;
  /// Each plug-in's section of "plugins", read unchanged by that plug-in.
  std::map<std::string, boost::json::value, std::less<>> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
};

/// An RGBA image in constant data, referenced, not owned.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// Everything the framework must know before the application is built.
struct Context {
  AppConfig config;
  PackageInfo package;
  Icon default_window_icon;
  CapabilityTable capabilities;
  const AssetTable* assets = nullptr;
};

}  // namespace platform::webapp
