/*
 * Turns the configuration file's JSON text into AppConfigData, applying Overrides along the way.
 * read_app_config reads the keys in a fixed order and returns the first failure, with a message
 * that names the key. at_path walks nested objects; text_at requires a string; flag_at treats an
 * absent key as false. Overrides replace the CSP "report-uri" sources and write into the parsed
 * "plugins.updater" object before plugins are serialized, so the serialized JSON carries the
 * overridden values.
 */
#include "clients/desktop/codegen/context_gen/app_config.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <initializer_list>

#include "platform/webapp/config/semver.hpp"

namespace lensdeck::codegen {

namespace json = boost::json;

namespace {

using Failure = std::unexpected<std::string>;

/// The value at a dotted key path, or nullptr.
const json::value* at_path(const json::value& root, std::initializer_list<std::string_view> path) {
  const json::value* v = &root;
  for (std::string_view key : path) {
    // A non-object met partway, such as "app" being a string, gives null exactly like a missing
    // key does.
    if (!v->is_object()) return nullptr;
    v = v->get_object().if_contains(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

std::expected<std::string, std::string> text_at(const json::value& root,
                                                std::initializer_list<std::string_view> path,
                                                const char* name) {
  const json::value* v = at_path(root, path);
  // A missing key and a non-string value produce the same message; an empty string is accepted.
  if (v == nullptr || !v->is_string()) {
    return Failure(std::string("configuration: \"") + name + "\" must be a text");
  }
  return std::string(v->get_string());
}

std::expected<bool, std::string> flag_at(const json::value& root,
                                         std::initializer_list<std::string_view> path,
                                         const char* name) {
  const json::value* v = at_path(root, path);
  // An absent flag is false, but a present value that is not a boolean, such as "yes", fails.
  if (v == nullptr) return false;
  if (!v->is_bool())
    return Failure(std::string("configuration: \"") + name + "\" must be true or false");
  return v->get_bool();
}

}  // namespace

std::expected<AppConfigData, std::string> read_app_config(const std::string& text,
                                                          const Overrides& overrides) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return Failure("configuration: invalid JSON: " + ec.message());
  if (!root.is_object()) return Failure("configuration: the top level must be an object");

  AppConfigData out;
  auto product_name = text_at(root, {"productName"}, "productName");
  if (!product_name) return Failure(product_name.error());
  out.product_name = std::move(*product_name);
  auto version = text_at(root, {"version"}, "version");
  if (!version) return Failure(version.error());
  out.version = std::move(*version);
  auto identifier = text_at(root, {"identifier"}, "identifier");
  if (!identifier) return Failure(identifier.error());
  out.identifier = std::move(*identifier);
  auto dev_url = text_at(root, {"build", "devUrl"}, "build.devUrl");
  if (!dev_url) return Failure(dev_url.error());
  out.dev_url = std::move(*dev_url);
  // The version is checked only after all four texts are read, so a missing "build.devUrl" is
  // reported before a malformed version.
  if (auto v = platform::webapp::SemVer::parse(out.version); !v) {
    return Failure("configuration: \"version\" is not a semantic version: " + v.error());
  }

  // Only the type of "app.windows" is checked; its contents are not copied into the result.
  const json::value* windows = at_path(root, {"app", "windows"});
  if (windows == nullptr || !windows->is_array()) {
    return Failure("configuration: \"app.windows\" must be a list");
  }

  const json::value* csp = at_path(root, {"app", "security", "csp"});
  if (csp == nullptr || !csp->is_object()) {
    return Failure("configuration: \"app.security.csp\" must be an object");
  }
  bool report_uri_seen = false;
  // boost::json objects keep insertion order, which is what puts out.csp in file order.
  for (const auto& kv : csp->get_object()) {
    // A text value gives one source with is_list false. A list sets is_list even when it is empty.
    CspEntry entry{std::string(kv.key()), false, {}};
    const std::string where = "configuration: directive \"" + entry.name + "\"";
    if (kv.value().is_string()) {
      entry.sources.emplace_back(kv.value().get_string());
    } else if (kv.value().is_array()) {
      entry.is_list = true;
      for (const auto& s : kv.value().get_array()) {
        if (!s.is_string()) return Failure(where + " must list texts only");
        entry.sources.emplace_back(s.get_string());
      }
    } else {
      return Failure(where + " must be a text or a list of texts");
    }
    // The override collapses the directive to a single text: for example, ["a", "b"] becomes the
    // non-list source given in the override.
    if (entry.name == "report-uri" && overrides.csp_report_uri) {
      if (overrides.csp_report_uri->empty()) return Failure("the report-uri override is empty");
      entry.is_list = false;
      entry.sources = {*overrides.csp_report_uri};
      report_uri_seen = true;
    }
    out.csp.push_back(std::move(entry));
  }
  // The override never adds a directive; the file must already declare "report-uri".
  if (overrides.csp_report_uri && !report_uri_seen) {
    return Failure("configuration: a report-uri override needs a \"report-uri\" directive");
  }

  auto freeze =
      flag_at(root, {"app", "security", "freezePrototype"}, "app.security.freezePrototype");
  if (!freeze) return Failure(freeze.error());
  out.freeze_prototype = *freeze;
  auto dangerous = flag_at(root, {"app", "security", "dangerousDisableAssetCspModification"},
                           "app.security.dangerousDisableAssetCspModification");
  if (!dangerous) return Failure(dangerous.error());
  out.dangerous_disable_asset_csp_modification = *dangerous;

  const json::value* icons = at_path(root, {"bundle", "icon"});
  if (icons == nullptr || !icons->is_array()) {
    return Failure("configuration: \"bundle.icon\" must be a list");
  }
  for (const auto& icon : icons->get_array()) {
    if (!icon.is_string()) return Failure("configuration: \"bundle.icon\" must list texts only");
    out.bundle_icons.emplace_back(icon.get_string());
  }

  // This pointer is mutable because the updater overrides are written into the parsed tree itself.
  json::value* plugins = root.get_object().if_contains("plugins");
  if (plugins == nullptr || !plugins->is_object()) {
    return Failure("configuration: \"plugins\" must be an object");
  }
  // The "plugins.updater" section is required only when an updater override is present.
  if (overrides.update_endpoints || overrides.update_pubkey) {
    json::value* updater = plugins->get_object().if_contains("updater");
    if (updater == nullptr || !updater->is_object()) {
      return Failure("configuration: an updater override needs a \"plugins.updater\" section");
    }
    if (overrides.update_endpoints) {
      json::array endpoints;
      for (const auto& e : *overrides.update_endpoints) {
        // Each endpoint must be non-empty and the list must hold at least one. The new array
        // replaces the file's endpoints entirely instead of extending them.
        if (e.empty()) return Failure("an update endpoint override is empty");
        endpoints.emplace_back(e);
      }
      if (endpoints.empty()) return Failure("the update endpoint override lists no endpoint");
      updater->get_object()["endpoints"] = std::move(endpoints);
    }
    if (overrides.update_pubkey) {
      if (overrides.update_pubkey->empty()) return Failure("the update key override is empty");
      updater->get_object()["pubkey"] = *overrides.update_pubkey;
    }
  }
  for (const auto& kv : plugins->get_object()) {
    // Serialization happens after the overrides, so each plugin's compact JSON carries the
    // overridden endpoints and key.
    out.plugins.emplace_back(std::string(kv.key()), json::serialize(kv.value()));
  }
  // Sorting the pairs by name makes the output independent of the file's key order.
  std::sort(out.plugins.begin(), out.plugins.end());
  return out;
}

}  // namespace lensdeck::codegen
