/*
 * Gives tests a complete Context with a fixed config, package, icon, asset table and capability
 * table, plus a plug-in whose commands cover each way a bridge call can end. The grants, scopes
 * and refused list are constexpr arrays and the command list is a function-local static, so the
 * spans a Context stores keep pointing at live data after make_test_context returns. ProbePlugin
 * shares its Reports with the test through a shared_ptr. invoke pushes under the mutex and
 * notifies, and wait_for blocks on the same condition variable.
 */
#pragma once

// Shared by the framework's tests and its probe program: a context over the fixture asset
// table with a small capability table, and a plug-in that pages report to.

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/webapp/app.hpp"
#include "platform/webapp/assets/generated_asset_table.hpp"

namespace platform::webapp::testing {

// Window lists used by the grants: "main" alone, or "*" for any window.
inline constexpr std::string_view kMainOnly[] = {"main"};
inline constexpr std::string_view kAnyWindow[] = {"*"};
// Local calls from the main window only.
inline constexpr Grant kMainGrant[] = {{ExecutionContext::Local, kMainOnly, {}}};
// Both local and remote calls from any window.
inline constexpr Grant kAnywhereGrant[] = {{ExecutionContext::Local, kAnyWindow, {}},
                                           {ExecutionContext::Remote, kAnyWindow, {}}};
// The probe's single allow entry, which echo hands back to the tests.
inline constexpr std::string_view kProbeAllow[] = {R"({"url":"https://*"})"};
inline constexpr PluginScope kScopes[] = {{"probe", kProbeAllow, {}}};
// Also listed among the main-window commands, yet the bridge test expects 403 for it, so this list
// wins over that entry.
inline constexpr std::string_view kRefused[] = {"plugin:probe|refused"};

/// Commands the main window may call locally; "plugin:probe|report" anyone may call.
inline std::span<const PermittedCommand> test_commands() {
  // Built once, on the first call; the static vector keeps the returned span valid.
  static const std::vector<PermittedCommand> commands = [] {
    std::vector<std::string_view> main_only = {"plugin:app|bundle_type",
                                               "plugin:app|identifier",
                                               "plugin:app|name",
                                               "plugin:app|register_listener",
                                               "plugin:app|remove_listener",
                                               "plugin:app|tauri_version",
                                               "plugin:app|version",
                                               "plugin:event|emit",
                                               "plugin:event|emit_to",
                                               "plugin:event|listen",
                                               "plugin:event|unlisten",
                                               "plugin:image|new",
                                               "plugin:menu|new",
                                               "plugin:path|basename",
                                               "plugin:probe|drop",
                                               "plugin:probe|echo",
                                               "plugin:probe|later",
                                               "plugin:probe|missing",
                                               "plugin:probe|refused",
                                               "plugin:probe|throw",
                                               "plugin:resources|close",
                                               "plugin:tray|new",
                                               "plugin:webview|get_all_webviews",
                                               "plugin:webview|internal_toggle_devtools",
                                               "plugin:webview|webview_position",
                                               "plugin:webview|webview_size",
                                               "plugin:window|available_monitors",
                                               "plugin:window|current_monitor",
                                               "plugin:window|cursor_position",
                                               "plugin:window|get_all_windows",
                                               "plugin:window|inner_position",
                                               "plugin:window|inner_size",
                                               "plugin:window|internal_toggle_maximize",
                                               "plugin:window|is_always_on_top",
                                               "plugin:window|is_closable",
                                               "plugin:window|is_decorated",
                                               "plugin:window|is_enabled",
                                               "plugin:window|is_focused",
                                               "plugin:window|is_fullscreen",
                                               "plugin:window|is_maximizable",
                                               "plugin:window|is_maximized",
                                               "plugin:window|is_minimizable",
                                               "plugin:window|is_minimized",
                                               "plugin:window|is_resizable",
                                               "plugin:window|is_visible",
                                               "plugin:window|monitor_from_point",
                                               "plugin:window|outer_position",
                                               "plugin:window|outer_size",
                                               "plugin:window|primary_monitor",
                                               "plugin:window|scale_factor",
                                               "plugin:window|theme",
                                               "plugin:window|title"};
    std::vector<PermittedCommand> list;
    for (auto name : main_only) list.push_back({name, kMainGrant});
    list.push_back({"plugin:probe|report", kAnywhereGrant});
    // Sorted after report is added, so the whole list is in name order.
    std::ranges::sort(list, {}, &PermittedCommand::name);
    return list;
  }();
  return commands;
}

// Each call gives a fresh Context; its strings are the values the bridge and asset tests expect.
inline Context make_test_context() {
  Context context;
  context.config.product_name = "Fixture App";
  context.config.version = "1.1.3";
  context.config.identifier = "dev.example.fixture";
  context.config.security.csp["default-src"] = CspSources{std::string("'self'")};
  context.config.security.csp["script-src"] = CspSources{std::string("'self'")};
  // connect-src lists ipc:, which the asset test expects to find in every HTML policy.
  context.config.security.csp["connect-src"] =
      CspSources{std::vector<std::string>{"'self'", "ipc:"}};
  context.package.name = "Fixture Package";
  context.capabilities.commands = test_commands();
  context.capabilities.refused = kRefused;
  context.capabilities.plugin_scopes = kScopes;
  context.assets = &platform::webapp::generated_asset_table();
  // A 32 by 32 icon at four bytes per pixel: 4096 bytes, all 0x80. It is static, so it outlives
  // the call.
  static const std::vector<std::uint8_t> icon(32 * 32 * 4, 0x80);
  context.default_window_icon = Icon{icon, 32, 32};
  return context;
}

/** A plug-in named "probe" for tests.

    `report` keeps its arguments for the test to wait on; `echo` answers with the call as the
    framework handed it; `later` answers from another thread; `drop` never answers; `throw`
    throws. Its page script is whatever the test gives it.
*/
class ProbePlugin : public Plugin {
 public:
  // Shared by the plug-in and the test; values holds each report call's arguments in arrival
  // order.
  struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<boost::json::value> values;

    /// Waits until `count` reports arrived or `timeout` passed; returns what arrived.
    std::vector<boost::json::value> wait_for(std::size_t count, std::chrono::milliseconds timeout) {
      std::unique_lock lock(mutex);
      // The predicate guards against spurious wakeups. On timeout it returns what has arrived so
      // far, which may be fewer than count.
      changed.wait_for(lock, timeout, [&] { return values.size() >= count; });
      return values;
    }
    std::size_t size() {
      std::lock_guard lock(mutex);
      return values.size();
    }
  };

  // Without a given log it makes its own; two probes share one log only when passed the same
  // pointer.
  explicit ProbePlugin(std::string page_script = {}, std::shared_ptr<Reports> reports = nullptr)
      : page_script_(std::move(page_script)),
        reports_(reports ? std::move(reports) : std::make_shared<Reports>()) {}

  const std::shared_ptr<Reports>& reports() const { return reports_; }

  std::string_view name() const override { return "probe"; }
  std::string page_script() const override { return page_script_; }

  // Returns true for its five commands and false for any other, which the bridge answers with 404.
  // drop returns true without responding, and throw leaves by exception.
  bool invoke(App&, const Invocation& call, Responder respond) override {
    if (call.command == "report") {
      {
        std::lock_guard lock(reports_->mutex);
        // The value is stored under the lock and notified after the lock is released, so a waiting
        // test wakes with it already in place.
        reports_->values.push_back(call.args);
      }
      reports_->changed.notify_all();
      respond(boost::json::value(nullptr));
    } else if (call.command == "echo") {
      boost::json::object echo;
      echo["plugin"] = call.plugin;
      echo["command"] = call.command;
      echo["args"] = call.args;
      echo["window"] = call.window_label;
      echo["webview"] = call.webview_label;
      // The scope's first allow entry, or null when there is no scope or it allows nothing.
      echo["scope"] = call.scope != nullptr && !call.scope->allow.empty()
                          ? boost::json::value(call.scope->allow.front())
                          : boost::json::value(nullptr);
      respond(std::move(echo));
    } else if (call.command == "later") {
      // The responder is copied into the detached thread, keeping the bridge's pending call alive
      // until the answer is sent.
      std::thread([respond] { respond(boost::json::value("later")); }).detach();
    } else if (call.command == "drop") {
      // Returns without answering: the framework must still answer the page.
    } else if (call.command == "throw") {
      // The bridge turns this into a 500 whose text includes "probe failure".
      throw std::runtime_error("probe failure");
    } else {
      return false;
    }
    return true;
  }

 private:
  std::string page_script_;
  std::shared_ptr<Reports> reports_;
};

}  // namespace platform::webapp::testing
