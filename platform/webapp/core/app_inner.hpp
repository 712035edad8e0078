#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/webapp/app.hpp"

namespace platform::webapp::detail {

class Backend;

/// A page's subscription to an event, made through "plugin:event|listen".
struct PageListener {
  std::string webview_label;
  std::string event;
  std::uint64_t handler = 0;  // the page's callback id from `transformCallback`
};

/// Where an emitted event goes: the application's listeners, the pages of every webview, or
/// only the pages of the webview (or window) with `label`.
struct EmitTarget {
  bool app = true;
  bool all_pages = true;
  std::string label;  // used when `all_pages` is false
};

/** The state behind every `App` handle.

    Lives as long as a handle, a window or a pending main-thread job refers to it; in a running
    program that is until the process ends. Members marked "main thread" are touched only on
    the thread that built the application; the others carry their own lock.
*/
struct AppInner : std::enable_shared_from_this<AppInner> {
  AppInner();
  ~AppInner();

  Context context;
  std::vector<std::string> args;
  runtime::Runtime* runtime = nullptr;
  std::thread::id main_thread;

  /// Built-in plug-ins first, then the registered ones in registration order.
  std::vector<std::unique_ptr<Plugin>> plugins;
  Plugin* find_plugin(std::string_view name) const;

  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  struct AppListener {
    std::string event;
    std::shared_ptr<const App::Listener> handler;
  };
  std::mutex listener_mutex;
  std::uint64_t next_listener_id = 1;
  std::map<std::uint64_t, AppListener> app_listeners;
  std::map<std::uint64_t, PageListener> page_listeners;

  /// Adds a page listener and returns its id.
  std::uint64_t add_page_listener(PageListener listener);
  /// Removes the listener `id` of `webview_label`; false when it has no such listener.
  bool remove_page_listener(std::string_view webview_label, std::uint64_t id);
  /// Forgets every listener of a webview, as its page is replaced or the webview is gone.
  void drop_page_listeners(std::string_view webview_label);

  /** Delivers an event.

      Application listeners run on the calling thread, outside every lock, with the payload as
      JSON text; pages receive it on the main thread, later when the caller is another thread.
  */
  void emit(const EmitTarget& target, std::string_view event, const boost::json::value& payload);

  // Run state; main thread.
  Builder::Setup setup;
  std::function<void(const App&, RunEvent&)> on_event;
  bool running = false;
  bool exiting = false;
  std::int32_t exit_code = 0;
  std::atomic<bool> restart_requested{false};
  std::function<void()> stop_loop;  // ends the loop that `App::run` runs

  /// Hands `event` to the run-event callback; nothing before `App::run`. Main thread.
  void deliver(RunEvent& event);
  /// Decides an exit request: asks the callback, and unless it prevented the request,
  /// delivers `Exit` and ends the event loop. Main thread; ignored once exiting.
  void request_exit(std::optional<std::int32_t> code);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  /// The window backend; created with the application, initialised by the first window.
  std::unique_ptr<Backend> backend;
};

/// Event names pages and the application may use: ASCII letters, digits, "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

/// Window and webview labels: the same alphabet as event names.
bool is_valid_label(std::string_view label);

}  // namespace platform::webapp::detail
