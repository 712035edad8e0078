/*
 * Sets up the shell once the application exists: registers the shared IpcState, starts the pipe
 * server, then either starts the embedded server with its update check or opens the main window at
 * the start-up route. The start-up text is the first link the deep-link plug-in reports, else the
 * first command-line argument. Later links come through the plug-in's new-URL event and reach the
 * same deep-link code, which uses find_main_window to locate the window to navigate.
 */
#include "clients/desktop/src/lib/setup.hpp"

#include <algorithm>
#include <future>
#include <memory>

#include "clients/desktop/src/lib/deep_link_target.hpp"
#include "clients/desktop/src/lib/deep_links.hpp"
#include "clients/desktop/src/lib/embedded_server.hpp"
#include "clients/desktop/src/lib/ipc_state.hpp"
#include "clients/desktop/src/lib/update.hpp"
#include "clients/desktop/src/single_instance/server.hpp"
#include "platform/plugins/deep_link/deep_link.hpp"

namespace lensdeck {

using platform::webapp::App;

platform::webapp::WindowConfig main_window_config(const App& app, std::string page) {
  platform::webapp::WindowConfig config;
  config.label = std::string(kMainLabel);
  config.title = app.context().config.product_name;
  config.width = 800;
  config.height = 600;
  config.page = std::move(page);
  return config;
}

namespace {

using StartupLinks =
    std::expected<std::optional<std::vector<platform::url::Url>>, platform::deep_link::Error>;

StartupLinks startup_links(const App& app) {
  const auto* links = app.try_state<platform::deep_link::DeepLink>();
  // Without the deep-link plug-in's state there are simply no start-up links.
  if (links == nullptr) return std::nullopt;
  return links->get_current();
}

}  // namespace

std::expected<void, std::string> setup_app(App& app, std::string startup_arg) {
  App handle = app;

  auto [message_tx, message_rx] = platform::runtime::channel<PipeMessage>();
  auto [shutdown_tx, shutdown_rx] = platform::runtime::watch();

  handle.manage(IpcState{std::move(message_tx), std::move(shutdown_tx)});

  auto runs_on = std::make_shared<std::promise<void>>();
  std::future<void> pipe_decided = runs_on->get_future();
  handle.runtime().spawn(run_pipe_server(handle, handle, std::move(message_rx), startup_arg,
                                         std::move(shutdown_rx),
                                         [runs_on] { runs_on->set_value(); }));

  std::string startup_text = startup_arg;
  if (auto links = startup_links(handle); links && *links && !(*links)->empty()) {
    startup_text = std::string((**links).front().href());
  }

  auto target = classify_deep_link(startup_text);

  if (target && std::holds_alternative<Embedded>(*target)) {
    start_embedded_server(handle);
    handle.runtime().spawn(check_for_update(handle));
  } else {
    // No target, as for a plain or empty argument, opens the index page.
    std::string page = "index.html";
    if (target) page = std::get<Route>(*target).route;
    auto window = handle.create_window(main_window_config(handle, std::move(page)));
    if (!window) {
      // A later start needs no window of its own (one without a display cannot make one):
      // its hand-over ends this process with status 0 during the wait. Only a process that
      // runs on stops on the failure.
      pipe_decided.wait();
      return std::unexpected(window.error().message);
    }
  }

  // The first start-up link is applied once more by a deep-link task: for an embedded link the
  // already claimed server makes it a no-op, and for a route it navigates the window just opened.
  if (auto links = startup_links(handle); links && *links) {
    route_deep_links(handle, std::move(**links));
  }

  handle.listen(std::string(platform::deep_link::kNewUrlEvent),
                [handle](std::string_view payload) { on_new_url_event(handle, payload); });
  return {};
}

std::optional<MainWindow> find_main_window(const App& app) {
  auto webview = app.get_webview(kMainLabel);
  if (!webview) return std::nullopt;
  auto window = webview->window();
  auto labels = window.webview_labels();
  if (!labels) return std::nullopt;
  // A window that also holds webviews with other labels is not taken as the main window; an empty
  // label list passes.
  bool plain = std::ranges::all_of(
      *labels, [&](const std::string& label) { return label == window.label(); });
  if (!plain) return std::nullopt;
  return MainWindow{std::move(window), std::move(*webview)};
}

}  // namespace lensdeck
