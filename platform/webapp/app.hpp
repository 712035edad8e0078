#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/webapp/context.hpp"
#include "platform/webapp/error.hpp"
#include "platform/webapp/plugin.hpp"
#include "platform/webapp/run_event.hpp"
#include "platform/webapp/window.hpp"

namespace platform::webapp {

namespace detail {
struct AppInner;
}

/// A shared handle to the running application: its windows, its state registry, its events
/// and its runtime. Cheap to copy; every copy may be used from any thread.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  /// Registers `value` as the state of type T. A type already registered keeps its first value;
  /// the new one is discarded and false is returned.
  template <class T>
  bool manage(T value) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }

  /// The registered state of type T, or nullptr.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(state_erased(typeid(T)));
  }

  /// The registered state of type T; a fatal stop when none is registered.
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_or_die(typeid(T), typeid(T).name()));
  }

  const Context& context() const;
  runtime::Runtime& runtime() const;

  /// Makes a window with one webview. Any thread; the window is made on the main thread (GTK
  /// is initialised by the first window) and the caller waits. Fails when a window with the
  /// label exists, also when two creations race, or when there is no display.
  std::expected<Window, Error> create_window(const WindowConfig& config) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::optional<Webview> get_webview(std::string_view label) const;
  std::vector<Window> windows() const;

  using ListenerId = std::uint64_t;
  using Listener = std::function<void(std::string_view payload)>;

  /// Listens to an event of the application as a whole. The handler runs on the thread that
  /// emits (for page emits, the main thread) and receives the payload as JSON text.
  ListenerId listen(std::string event, Listener handler) const;
  void unlisten(ListenerId id) const;
  /// Emits to the application's listeners and to every page that listens to `event`.
  void emit(std::string_view event, std::string_view payload_json) const;

  /// Asks the event loop to end with `code` (an exit request that may be prevented).
  void exit(std::int32_t code) const;
  /// Marks the application for a restart and asks to exit with `kRestartExitCode`; after the
  /// exit event the program is started again with the same arguments.
  void restart() const;

  /// The command line the program was started with, program path first.
  const std::vector<std::string>& args() const;

  /// Runs the event loop on the calling (main) thread with `on_event` as the run-event callback.
  /// Never returns: when the loop ends the process exits with the loop's exit code.
  [[noreturn]] void run(std::function<void(const App&, RunEvent&)> on_event) const;

  const std::shared_ptr<detail::AppInner>& inner() const { return inner_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* state_erased(std::type_index type) const;
  void* state_or_die(std::type_index type, const char* name) const;

  std::shared_ptr<detail::AppInner> inner_;
};

/// The process's command line as the system splits it, program path first.
std::vector<std::string> process_command_line();

/// Assembles an application: plug-ins in order, a setup step, then `build`.
class Builder {
 public:
  using Setup = std::function<std::expected<void, std::string>(App&)>;

  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  /// Run once on the main thread when the event loop is ready; an error is a fatal stop with
  /// "Failed to setup app: " and the error.
  Builder& setup(Setup step);
  /// The command line, program path first; used for a restart.
  Builder& args(std::vector<std::string> argv);

  /// Creates the runtime and the built-in plug-ins, then initialises every registered plug-in
  /// in registration order with its configuration section. Needs no display.
  std::expected<App, Error> build(Context context);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::webapp
