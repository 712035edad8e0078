#pragma once

#include <string>
#include <vector>

#include "platform/plugins/log/log.hpp"
#include "platform/webapp/plugin.hpp"

namespace platform::log {

/// Where records go. This build knows one kind of target: the application's log file.
struct Target {
  enum class Kind { LogDir };
  Kind kind = Kind::LogDir;
  /// The file's name; empty means the product name followed by ".log".
  std::string file_name;
};

/// The "log" plug-in. At its initialisation it creates the log folder (the application
/// identifier's folder "logs" under the user's local application data), opens the log file
/// and installs it as the process-wide receiver of records, the framework's own included. It
/// provides no command to pages.
class LogPlugin : public webapp::Plugin {
 public:
  struct Settings {
    std::vector<Target> targets;
    Level level = Level::Info;
    std::uintmax_t max_file_size = 40000;
  };

  explicit LogPlugin(Settings settings) : settings_(std::move(settings)) {}

  /// The settings of the shell: the one log-file target, level Info.
  static Settings file_target() { return Settings{{Target{}}, Level::Info, 40000}; }

  std::string_view name() const override { return "log"; }
  std::expected<void, std::string> initialize(webapp::App& app,
                                              const boost::json::value* config) override;

 private:
  Settings settings_;
};

}  // namespace platform::log
