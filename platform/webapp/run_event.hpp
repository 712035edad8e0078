#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace platform::webapp {

/// Exit code of a restart request; `ExitRequested::prevent` has no effect on it.
inline constexpr std::int32_t kRestartExitCode = 2147483647;

/// The event loop is about to end; delivered once, after an exit request that was not prevented.
struct Exit {};

/// The application is asked to end: by the last window closing (no code) or by an explicit
/// exit or restart (with a code). Calling `prevent` keeps the loop running, except for
/// `kRestartExitCode`.
class ExitRequested {
 public:
  ExitRequested(std::optional<std::int32_t> code, std::shared_ptr<bool> prevented)
      : code(code), prevented_(std::move(prevented)) {}

  std::optional<std::int32_t> code;

  void prevent() const {
    if (code != kRestartExitCode) *prevented_ = true;
  }
  bool is_prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

struct WebviewEvent {
  std::string label;
};

struct Ready {};
struct Resumed {};
struct MainEventsCleared {};

struct MenuEvent {
  std::string id;
};

using RunEvent = std::variant<Exit, ExitRequested, WindowEvent, WebviewEvent, Ready, Resumed,
                              MainEventsCleared, MenuEvent>;

}  // namespace platform::webapp
