#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/webapp/capability/capability.hpp"

namespace platform::webapp {

class App;

/// One page call of a plug-in command, valid for the duration of `Plugin::invoke`.
struct Invocation {
  std::string_view plugin;          // "opener"
  std::string_view command;         // "open_url"
  const boost::json::value& args;   // the call's arguments; an object, possibly empty
  std::string_view window_label;    // the calling window, as the engine reports it
  std::string_view webview_label;
  const PluginScope* scope;         // the plug-in's scope, nullptr when it has none
};

/// A command's answer to the page: a JSON value, or an error text.
using CommandResult = std::expected<boost::json::value, std::string>;

/// Delivers a command's answer; call exactly once, from any thread.
using Responder = std::function<void(CommandResult)>;

/// A plug-in of the framework. Its commands are reached by pages as "plugin:<name>|<command>",
/// after the command check has permitted the call.
class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;

  /// Called once while the application is built, in registration order, on the main thread,
  /// with the plug-in's section of the configuration's "plugins" map (nullptr when absent).
  /// An error makes the build fail.
  virtual std::expected<void, std::string> initialize(App& app, const boost::json::value* config) {
    (void)app;
    (void)config;
    return {};
  }

  /// Script injected at document start into every page of every webview; empty for none.
  virtual std::string page_script() const { return {}; }

  /// Runs a permitted command on the main thread. Returns false when the plug-in has no such
  /// command (the framework then answers with an error naming it); otherwise `respond` is
  /// called exactly once, now or later from any thread.
  virtual bool invoke(App& app, const Invocation& call, Responder respond) {
    (void)app;
    (void)call;
    (void)respond;
    return false;
  }
};

}  // namespace platform::webapp
