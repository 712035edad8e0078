#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace lensdeck::codegen {

/// Build settings that take the place of values of the configuration file, so that a build can
/// use another update feed, key or report address without editing the shipped file.
struct Overrides {
  std::optional<std::vector<std::string>> update_endpoints;  // plugins.updater.endpoints
  std::optional<std::string> update_pubkey;                  // plugins.updater.pubkey
  std::optional<std::string> csp_report_uri;                 // app.security.csp."report-uri"
};

struct CspEntry {
  std::string name;
  bool is_list = false;
  std::vector<std::string> sources;  // one element when written as text
};

/// The part of the configuration file that reaches the running program.
struct AppConfigData {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<CspEntry> csp;  // in file order
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  std::vector<std::pair<std::string, std::string>> plugins;  // name, compact JSON; by name
};

/// Reads the configuration file's text and applies `overrides`.
///
/// Fails with a message naming the key on invalid JSON, a missing key or a value of the wrong
/// type: "productName", "version" (must be a semantic version), "identifier", "app.windows" (a
/// list), "app.security.csp" (each directive a text or a list of texts),
/// "app.security.freezePrototype" and "app.security.dangerousDisableAssetCspModification"
/// (booleans, false when absent), "build.devUrl", "bundle.icon" (a list of texts) and
/// "plugins" (an object). An override of a setting the file lacks, or an empty override, fails.
std::expected<AppConfigData, std::string> read_app_config(const std::string& text,
                                                          const Overrides& overrides);

}  // namespace lensdeck::codegen
