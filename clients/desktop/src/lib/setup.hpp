#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webapp/app.hpp"

namespace lensdeck {

inline constexpr std::string_view kMainLabel = "main";

/// The settings of every creation of the main window; `page` is a page path of the embedded
/// assets (a route text, or "index.html").
platform::webapp::WindowConfig main_window_config(const platform::webapp::App& app,
                                                  std::string page);

/// The setup step: registers `IpcState`, starts the pipe server, then either starts the
/// embedded server and the update task (embedded start) or opens the main window, routes the
/// start-up links and listens for "deep-link://new-url". Runs once on the main thread; the
/// only error it returns is that of the main window's creation, and only once the pipe server
/// has decided that this process runs on (a later start hands over and exits 0 instead).
std::expected<void, std::string> setup_app(platform::webapp::App& app, std::string startup_arg);

struct MainWindow {
  platform::webapp::Window window;
  platform::webapp::Webview webview;
};

/// The webview labelled "main" and its window, when that window holds only webviews labelled
/// like itself; nothing otherwise. Creates and changes nothing.
std::optional<MainWindow> find_main_window(const platform::webapp::App& app);

}  // namespace lensdeck
