// The window backend of a build without one: Windows, where the webview's SDK is not at hand.
// Applications build and run their event loop; a window is never made, and asking for one
// fails with an error that says so and is logged.
#include "platform/webapp/core/backend.hpp"

#include "platform/webapp/log.hpp"

namespace platform::webapp::detail {

namespace {

constexpr std::string_view kNoBackend =
    "this build has no window backend: only the embedded start (no window) runs";

std::unexpected<Error> not_found(std::string_view label) {
  return std::unexpected(Error{"window \"" + std::string(label) + "\" not found"});
}

}  // namespace

struct Backend::Impl {};

Backend::Backend(AppInner&) {}
Backend::~Backend() = default;

// A later start that cannot make its main window waits in the setup step for its pipe
// hand-over, which ends the process with status 0; so the refusal comes at once.
std::expected<void, Error> Backend::create_window(const WindowConfig& config) {
  const std::string message =
      "cannot create the window \"" + config.label + "\": " + std::string(kNoBackend);
  log(LogLevel::Error, "platform::webapp", message);
  return std::unexpected(Error{message});
}

bool Backend::has_window(std::string_view) const { return false; }
std::vector<std::string> Backend::window_labels() const { return {}; }

std::expected<std::string, Error> Backend::url(std::string_view label) const {
  return not_found(label);
}
std::expected<void, Error> Backend::navigate(std::string_view label, std::string_view) {
  return not_found(label);
}
std::expected<std::string, Error> Backend::title(std::string_view label) const {
  return not_found(label);
}
std::expected<Size, Error> Backend::inner_size(std::string_view label) const {
  return not_found(label);
}
std::expected<Size, Error> Backend::outer_size(std::string_view label) const {
  return not_found(label);
}
std::expected<Position, Error> Backend::inner_position(std::string_view label) const {
  return not_found(label);
}
std::expected<Position, Error> Backend::outer_position(std::string_view label) const {
  return not_found(label);
}
std::expected<double, Error> Backend::scale_factor(std::string_view label) const {
  return not_found(label);
}
std::expected<bool, Error> Backend::flag(std::string_view label, WindowFlag) const {
  return not_found(label);
}
std::expected<std::string, Error> Backend::theme(std::string_view label) const {
  return not_found(label);
}
std::expected<void, Error> Backend::toggle_maximize(std::string_view label) {
  return not_found(label);
}
std::expected<void, Error> Backend::close(std::string_view label) { return not_found(label); }

std::expected<std::optional<MonitorInfo>, Error> Backend::current_monitor(
    std::string_view label) const {
  return not_found(label);
}
std::expected<std::vector<MonitorInfo>, Error> Backend::available_monitors() const {
  return std::unexpected(Error{std::string(kNoBackend)});
}
std::expected<std::optional<MonitorInfo>, Error> Backend::primary_monitor() const {
  return std::unexpected(Error{std::string(kNoBackend)});
}
std::expected<std::optional<MonitorInfo>, Error> Backend::monitor_from_point(double, double) const {
  return std::unexpected(Error{std::string(kNoBackend)});
}
std::expected<Position, Error> Backend::cursor_position() const {
  return std::unexpected(Error{std::string(kNoBackend)});
}
std::expected<Position, Error> Backend::webview_position(std::string_view label) const {
  return not_found(label);
}
std::expected<Size, Error> Backend::webview_size(std::string_view label) const {
  return not_found(label);
}
std::expected<void, Error> Backend::toggle_devtools(std::string_view label) {
  return not_found(label);
}

void Backend::evaluate_script(std::string_view, const std::string&) {}
void Backend::destroy_all() {}

}  // namespace platform::webapp::detail
