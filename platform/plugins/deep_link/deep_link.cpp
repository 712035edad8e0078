/*
 * Reads the "deep-link" configuration section into Settings and reports which link the program was
 * started with. parse_settings treats a missing or null section, or one without "desktop", as
 * empty settings. It returns an Error when an expected part has the wrong JSON type, and never
 * reads keys such as "role" or "mobile". DeepLinkPlugin::initialize parses the config and
 * registers a DeepLink built from those settings and the app's arguments; get_current later
 * matches the first argument's scheme against the configured list.
 */
#include "platform/plugins/deep_link/deep_link.hpp"

#include <boost/json.hpp>

#include "platform/webapp/app.hpp"

namespace platform::deep_link {

std::expected<Settings, Error> parse_settings(const boost::json::value* section) {
  Settings settings;
  if (section == nullptr || section->is_null()) return settings;
  const auto* root = section->if_object();
  if (root == nullptr) return std::unexpected(Error{"deep-link settings must be an object"});
  const auto* desktop = root->if_contains("desktop");
  if (desktop == nullptr) return settings;
  const auto* desktop_object = desktop->if_object();
  if (desktop_object == nullptr) {
    return std::unexpected(Error{"deep-link settings: \"desktop\" must be an object"});
  }
  if (const auto* schemes = desktop_object->if_contains("schemes")) {
    const auto* list = schemes->if_array();
    if (list == nullptr) {
      return std::unexpected(Error{"deep-link settings: \"desktop.schemes\" must be a list"});
    }
    for (const auto& scheme : *list) {
      const auto* text = scheme.if_string();
      if (text == nullptr) {
        return std::unexpected(Error{"deep-link settings: every scheme must be a string"});
      }
      // Schemes are copied in order; duplicates are kept and an empty list simply matches nothing.
      settings.schemes.emplace_back(text->data(), text->size());
    }
  }
  return settings;
}

std::expected<std::optional<std::vector<url::Url>>, Error> DeepLink::get_current() const {
  // Only args_[1] is ever examined; with just the program name there is no link.
  if (args_.size() < 2) return std::nullopt;
  auto parsed = url::parse(args_[1]);
  // An unparsable argument means "no link", not an error, so this method never returns the Error
  // branch.
  if (!parsed) return std::nullopt;
  for (const auto& scheme : settings_.schemes) {
    // Plain string equality: the uppercase case in the test passes only because url::parse yields
    // a lowercase scheme.
    if (parsed->scheme() == scheme) return std::vector<url::Url>{std::move(*parsed)};
  }
  return std::nullopt;
}

std::expected<void, std::string> DeepLinkPlugin::initialize(webapp::App& app,
                                                            const boost::json::value* config) {
  auto settings = parse_settings(config);
  // The plug-in interface carries failures as a bare message string.
  if (!settings) return std::unexpected(settings.error().message);
  app.manage(DeepLink(std::move(*settings), app.args()));
  return {};
}

}  // namespace platform::deep_link
