#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webapp/error.hpp"
#include "platform/webapp/window.hpp"

namespace platform::webapp::detail {

struct AppInner;

/// A display as the window system reports it; positions and sizes in physical pixels.
struct MonitorInfo {
  std::optional<std::string> name;
  Position position;
  Size size;
  Position work_area_position;
  Size work_area_size;
  double scale_factor = 1;
};

enum class WindowFlag {
  Visible,
  Focused,
  Maximized,
  Minimized,
  Fullscreen,
  Decorated,
  Resizable,
  AlwaysOnTop,
  Closable,
  Enabled,
};

/** The windows of one application and their webviews, on the platform's toolkit.

    Every member must be called on the main thread; `Window` and the built-in plug-ins hand
    their calls there. Until the first window is made the toolkit is not initialised: queries
    then fail with an error, and nothing needs a display. An operation on a label without a
    window fails with an error that names the label.
*/
class Backend {
 public:
  explicit Backend(AppInner& app);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  /// Initialises the toolkit on first use (fails with "no display" without one), then makes
  /// the window and loads its page. Fails when the label is taken or invalid.
  std::expected<void, Error> create_window(const WindowConfig& config);

  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  std::expected<std::string, Error> url(std::string_view label) const;
  std::expected<void, Error> navigate(std::string_view label, std::string_view url);
  std::expected<std::string, Error> title(std::string_view label) const;
  std::expected<Size, Error> inner_size(std::string_view label) const;
  std::expected<Size, Error> outer_size(std::string_view label) const;
  std::expected<Position, Error> inner_position(std::string_view label) const;
  std::expected<Position, Error> outer_position(std::string_view label) const;
  std::expected<double, Error> scale_factor(std::string_view label) const;
  std::expected<bool, Error> flag(std::string_view label, WindowFlag flag) const;
  /// "light" or "dark", from the toolkit's settings.
  std::expected<std::string, Error> theme(std::string_view label) const;
  std::expected<void, Error> toggle_maximize(std::string_view label);
  /// Asks the window to close, as the user would; it is gone once the loop has handled it.
  std::expected<void, Error> close(std::string_view label);

  std::expected<std::optional<MonitorInfo>, Error> current_monitor(std::string_view label) const;
  std::expected<std::vector<MonitorInfo>, Error> available_monitors() const;
  std::expected<std::optional<MonitorInfo>, Error> primary_monitor() const;
  /// The monitor whose physical rectangle holds the point, or none.
  std::expected<std::optional<MonitorInfo>, Error> monitor_from_point(double x, double y) const;
  /// The pointer's position on the screen, in physical pixels.
  std::expected<Position, Error> cursor_position() const;

  /// The webview's place inside its window and its size, in physical pixels.
  std::expected<Position, Error> webview_position(std::string_view label) const;
  std::expected<Size, Error> webview_size(std::string_view label) const;
  /// Opens the engine's developer tools, or closes them when open. Fails in builds without
  /// developer tools (every build with NDEBUG).
  std::expected<void, Error> toggle_devtools(std::string_view label);

  /// Runs `script` in the page of the webview `label`; dropped when there is no such webview.
  void evaluate_script(std::string_view label, const std::string& script);

  /// Destroys every window without delivering run events; the application is being torn down.
  void destroy_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webapp::detail
