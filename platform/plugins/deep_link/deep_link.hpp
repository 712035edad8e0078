#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/url/url.hpp"
#include "platform/webapp/plugin.hpp"

namespace platform::deep_link {

struct Error {
  std::string message;
};

/// Settings of the "deep-link" configuration section:
///   {"desktop": {"schemes": ["my-scheme"], "role": "None"}, "mobile": []}
struct Settings {
  std::vector<std::string> schemes;
};

std::expected<Settings, Error> parse_settings(const boost::json::value* section);

/// The links the program was started with, registered in the state registry by the plug-in.
/// On this platform a link reaches the program only as its first command-line argument; the
/// plug-in never registers the schemes with the system and emits no "deep-link://new-url" on
/// its own.
class DeepLink {
 public:
  DeepLink(Settings settings, std::vector<std::string> args)
      : settings_(std::move(settings)), args_(std::move(args)) {}

  /// The links of the start: the first argument when it parses as a URL whose scheme is a
  /// configured one; nothing otherwise. Never fails on this platform.
  std::expected<std::optional<std::vector<url::Url>>, Error> get_current() const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::vector<std::string> args_;
};

/// The "deep-link" plug-in. It provides no command to pages.
class DeepLinkPlugin : public webapp::Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  std::expected<void, std::string> initialize(webapp::App& app,
                                              const boost::json::value* config) override;
};

/// The event that carries links arriving while the program runs, as a JSON array of strings.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

}  // namespace platform::deep_link
