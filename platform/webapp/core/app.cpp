/*
 * Implements the application handle, the state it shares and the builder that makes it.
 * Builder::build creates one AppInner, puts the built-in plug-ins ahead of the registered ones
 * under unique names, creates the window backend and initialises each plug-in with its
 * configuration section; every App copy then shares that AppInner. The type-keyed state registry
 * and the listener tables each sit behind their own mutex, while toolkit work is handed to the
 * main thread through run_on_main or post_to_main. App::run comes last: it runs the setup step,
 * delivers Ready, runs the loop and then ends or restarts the process.
 */
#include "platform/webapp/app.hpp"

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/runtime/fatal.hpp"
#include "platform/webapp/builtin/builtin.hpp"
#include "platform/webapp/core/app_inner.hpp"
#include "platform/webapp/core/backend.hpp"
#include "platform/webapp/core/bridge.hpp"
#include "platform/webapp/core/main_thread.hpp"
#include "platform/webapp/core/process.hpp"

namespace platform::webapp {

namespace detail {

namespace {

// Accepts ASCII letters and digits plus '-', '/', ':' and '_'; every other byte is refused,
// including each byte of a multi-byte UTF-8 character.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

bool all_name_chars(std::string_view text) {
  // An empty name or label is refused, so "" never passes either check.
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// Turns a caught exception into text for a fatal stop or an error: what() for a std::exception, a
// fixed phrase for anything else that was thrown.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool is_valid_event_name(std::string_view name) { return all_name_chars(name); }
bool is_valid_label(std::string_view label) { return all_name_chars(label); }

AppInner::AppInner() = default;

AppInner::~AppInner() {
  // Windows refer back to this state and must not outlive it. Toolkit objects may only be
  // touched on the main thread: a last handle dropped elsewhere leaves them to the process.
  if (!backend) return;
  // The backend and its windows are destroyed only here, on the main thread; on any other thread
  // release() gives up ownership, so the Backend destructor does not run there.
  if (on_main_thread()) {
    backend->destroy_all();
  } else {
    (void)backend.release();
  }
}

Plugin* AppInner::find_plugin(std::string_view name) const {
  for (const auto& plugin : plugins) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

// Page and application listeners draw ids from the same counter, so no id appears in both tables.
std::uint64_t AppInner::add_page_listener(PageListener listener) {
  std::lock_guard lock(listener_mutex);
  const std::uint64_t id = next_listener_id++;
  page_listeners.emplace(id, std::move(listener));
  return id;
}

bool AppInner::remove_page_listener(std::string_view webview_label, std::uint64_t id) {
  std::lock_guard lock(listener_mutex);
  auto it = page_listeners.find(id);
  // An id only counts when it belongs to the given webview, so one page cannot remove another
  // page's listener by id alone.
  if (it == page_listeners.end() || it->second.webview_label != webview_label) return false;
  page_listeners.erase(it);
  return true;
}

void AppInner::drop_page_listeners(std::string_view webview_label) {
  std::lock_guard lock(listener_mutex);
  std::erase_if(page_listeners,
                [&](const auto& entry) { return entry.second.webview_label == webview_label; });
}

void AppInner::emit(const EmitTarget& target, std::string_view event,
                    const boost::json::value& payload) {
  // Handlers and scripts are collected under the lock and run after it is released, so a handler
  // may listen or unlisten while it is called. The shared_ptr keeps a handler alive even if it is
  // unlistened in the meantime.
  std::vector<std::shared_ptr<const App::Listener>> handlers;
  std::vector<std::pair<std::string, std::string>> scripts;  // webview label, script
  {
    std::lock_guard lock(listener_mutex);
    if (target.app) {
      for (const auto& [id, listener] : app_listeners) {
        if (listener.event == event) handlers.push_back(listener.handler);
      }
    }
    for (const auto& [id, listener] : page_listeners) {
      if (listener.event != event) continue;
      // With all_pages false, only listeners of the webview named by target.label get a script.
      // For example, label "main" skips a listener of "settings".
      if (!target.all_pages && listener.webview_label != target.label) continue;
      scripts.emplace_back(listener.webview_label,
                           event_delivery_script(listener.handler, event, id, payload));
    }
  }
  if (!scripts.empty()) {
    // The job holds a shared_ptr to this state, so the state outlives a delivery queued for the
    // main thread.
    auto deliver_scripts = [self = shared_from_this(), scripts = std::move(scripts)] {
      for (const auto& [label, script] : scripts) self->backend->evaluate_script(label, script);
    };
    if (on_main_thread()) {
      deliver_scripts();
    } else {
      post_to_main(std::move(deliver_scripts));
    }
  }
  if (!handlers.empty()) {
    // The payload is serialised once, and every handler receives the same compact JSON text.
    const std::string text = boost::json::serialize(payload);
    for (const auto& handler : handlers) (*handler)(text);
  }
}

void AppInner::deliver(RunEvent& event) {
  if (!on_event) return;
  try {
    // The callback gets a fresh App handle over this state; any exception escaping it stops the
    // process.
    on_event(App(shared_from_this()), event);
  } catch (...) {
    runtime::fatal_stop("the run-event callback failed", exception_text(std::current_exception()));
  }
}

void AppInner::request_exit(std::optional<std::int32_t> code) {
  // The request is ignored before run and once an exit is decided, so Exit is never delivered
  // twice.
  if (!running || exiting) return;
  RunEvent requested = ExitRequested(code, std::make_shared<bool>(false));
  deliver(requested);
  // When the callback prevented the request, nothing changes and the loop keeps running.
  if (std::get<ExitRequested>(requested).is_prevented()) return;
  exiting = true;
  // A request without a code exits with 0.
  exit_code = code.value_or(0);
  RunEvent exit = Exit{};
  deliver(exit);
  if (stop_loop) stop_loop();
}

}  // namespace detail

using detail::AppInner;

// ---- App -------------------------------------------------------------------------------------

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  // emplace leaves an existing entry untouched and returns false, so the first value registered
  // for a type stays and concurrent registrations have one winner.
  std::lock_guard lock(inner_->state_mutex);
  return inner_->states.emplace(type, std::move(value)).second;
}

void* App::state_erased(std::type_index type) const {
  std::lock_guard lock(inner_->state_mutex);
  auto it = inner_->states.find(type);
  // The pointer addresses the object the shared_ptr owns, so it stays valid while the entry
  // exists, even when the map rehashes.
  return it == inner_->states.end() ? nullptr : it->second.get();
}

void* App::state_or_die(std::type_index type, const char* name) const {
  void* state = state_erased(type);
  if (state == nullptr) runtime::fatal_stop("no state of this type is managed", name);
  return state;
}

const Context& App::context() const { return inner_->context; }

runtime::Runtime& App::runtime() const { return *inner_->runtime; }

std::expected<Window, Error> App::create_window(const WindowConfig& config) const {
  // run_on_main carries the backend call to the main thread and returns its result here.
  auto made = detail::run_on_main(*inner_, [&] { return inner_->backend->create_window(config); });
  if (!made) return std::unexpected(std::move(made.error()));
  return Window(inner_, config.label);
}

std::optional<Window> App::get_window(std::string_view label) const {
  const bool exists =
      detail::run_on_main(*inner_, [&] { return inner_->backend->has_window(label); });
  if (!exists) return std::nullopt;
  return Window(inner_, std::string(label));
}

std::optional<Webview> App::get_webview(std::string_view label) const {
  // Every window holds exactly one webview, which carries the window's label.
  const bool exists =
      detail::run_on_main(*inner_, [&] { return inner_->backend->has_window(label); });
  if (!exists) return std::nullopt;
  // The window label and the webview label are the same string.
  return Webview(inner_, std::string(label), std::string(label));
}

std::vector<Window> App::windows() const {
  auto labels = detail::run_on_main(*inner_, [&] { return inner_->backend->window_labels(); });
  std::vector<Window> result;
  result.reserve(labels.size());
  for (auto& label : labels) result.emplace_back(inner_, std::move(label));
  return result;
}

App::ListenerId App::listen(std::string event, Listener handler) const {
  std::lock_guard lock(inner_->listener_mutex);
  const ListenerId id = inner_->next_listener_id++;
  inner_->app_listeners.emplace(
      id, AppInner::AppListener{std::move(event),
                                std::make_shared<const Listener>(std::move(handler))});
  return id;
}

void App::unlisten(ListenerId id) const {
  std::lock_guard lock(inner_->listener_mutex);
  inner_->app_listeners.erase(id);
}

void App::emit(std::string_view event, std::string_view payload_json) const {
  boost::system::error_code ec;
  // For example, "not json" fails to parse and arrives as the JSON string "\"not json\"", while
  // valid text such as {"n": 1} reaches listeners re-serialised as {"n":1}.
  boost::json::value payload = boost::json::parse(payload_json, ec);
  // Text that is no JSON reaches listeners as a JSON string rather than not at all.
  if (ec) payload = boost::json::string(payload_json);
  // A default EmitTarget reaches the application listeners and the pages of every webview.
  inner_->emit(detail::EmitTarget{}, event, payload);
}

void App::exit(std::int32_t code) const {
  // Always queued, also on the main thread: a run-event callback that asks for an exit must
  // not be re-entered with the next exit request.
  detail::post_to_main([inner = inner_, code] { inner->request_exit(code); });
}

void App::restart() const {
  // The flag is atomic because restart may be called from any thread.
  inner_->restart_requested = true;
  // The restart only happens if this exit request is the one that ends the loop; see the check in
  // App::run.
  exit(kRestartExitCode);
}

const std::vector<std::string>& App::args() const { return inner_->args; }

void App::run(std::function<void(const App&, RunEvent&)> on_event) const {
  AppInner& inner = *inner_;
  if (!inner.on_main_thread()) {
    runtime::fatal_stop("App::run must be called on the thread that built the application", "");
  }
  if (inner.running) runtime::fatal_stop("App::run was called twice", "");
  // Never freed: the process ends from this function, and a late stop must find the loop.
  auto* loop = new detail::MainLoop();
  inner.on_event = std::move(on_event);
  inner.running = true;
  // Gives request_exit a way to quit this loop.
  inner.stop_loop = [loop] { loop->quit(); };

  // The setup step runs first in the loop, before any job that other threads queued.
  if (inner.setup) {
    App handle(inner_);
    std::expected<void, std::string> result;
    try {
      // The setup step gets its own handle. A returned error and a thrown exception both end in
      // the same fatal stop, carrying their text.
      result = inner.setup(handle);
    } catch (...) {
      result = std::unexpected(detail::exception_text(std::current_exception()));
    }
    if (!result) runtime::fatal_stop("Failed to setup app", result.error());
  }
  RunEvent ready = Ready{};
  inner.deliver(ready);

  // When an exit was already decided while Ready was delivered, the loop is skipped and the
  // process ends at once.
  if (!inner.exiting) loop->run();

  // Both conditions are needed. restart() sets the flag and exits with kRestartExitCode, but
  // another exit, say exit(0), may be decided first. request_exit then ignores the restart's
  // request, exit_code stays 0 and the process simply ends.
  if (inner.restart_requested && inner.exit_code == kRestartExitCode) {
    detail::restart_process(inner.args);
  }
  detail::end_process(inner.exit_code);
}

// ---- Builder ---------------------------------------------------------------------------------

struct Builder::State {
  std::vector<std::unique_ptr<Plugin>> plugins;
  Setup setup;
  // When unset, build reads the process's own command line.
  std::optional<std::vector<std::string>> args;
  bool built = false;
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // A moved-from Builder has no state. Each method recreates it, so a moved-from builder works
  // like a fresh one.
  if (!state_) state_ = std::make_unique<State>();
  state_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(Setup step) {
  if (!state_) state_ = std::make_unique<State>();
  state_->setup = std::move(step);
  return *this;
}

Builder& Builder::args(std::vector<std::string> argv) {
  if (!state_) state_ = std::make_unique<State>();
  state_->args = std::move(argv);
  return *this;
}

std::expected<App, Error> Builder::build(Context context) {
  if (!state_) state_ = std::make_unique<State>();
  // A builder builds at most once. The flag is set before any check below, so a build that failed
  // on a bad plug-in cannot be retried either.
  if (state_->built) return std::unexpected(Error{"this builder has already built an application"});
  state_->built = true;

  auto inner = std::make_shared<AppInner>();
  inner->context = std::move(context);
  inner->args = state_->args ? std::move(*state_->args) : process_command_line();
  // The building thread becomes the main thread, and App::run and every main-thread job must use
  // it.
  inner->main_thread = std::this_thread::get_id();
  inner->setup = std::move(state_->setup);
  inner->runtime = &runtime::global_runtime();

  // Built-in names are recorded first, so a registered plug-in with a built-in name, such as
  // "event", is refused as a duplicate.
  inner->plugins = builtin::make_builtin_plugins(inner->context);
  std::set<std::string, std::less<>> names;
  for (const auto& plugin : inner->plugins) names.emplace(plugin->name());
  for (auto& plugin : state_->plugins) {
    if (!plugin) return std::unexpected(Error{"a plug-in to register is missing (null)"});
    if (!names.emplace(plugin->name()).second) {
      return std::unexpected(
          Error{"a plug-in named \"" + std::string(plugin->name()) + "\" is already registered"});
    }
    inner->plugins.push_back(std::move(plugin));
  }
  state_->plugins.clear();

  // The backend exists before any plug-in initialises, so initialisation can already reach it; it
  // needs no display until the first window.
  inner->backend = std::make_unique<detail::Backend>(*inner);

  App app(inner);
  for (const auto& plugin : inner->plugins) {
    const auto& sections = inner->context.config.plugins;
    auto section = sections.find(plugin->name());
    // A plug-in without a section under "plugins" gets a null config pointer.
    const boost::json::value* config = section == sections.end() ? nullptr : &section->second;
    std::expected<void, std::string> initialized;
    try {
      initialized = plugin->initialize(app, config);
    } catch (...) {
      initialized = std::unexpected(detail::exception_text(std::current_exception()));
    }
    // The first failing plug-in ends the build, and the plug-ins after it are never initialised.
    if (!initialized) {
      return std::unexpected(Error{"the plug-in \"" + std::string(plugin->name()) +
                                   "\" failed to initialise: " + initialized.error()});
    }
  }
  return app;
}

}  // namespace platform::webapp
