#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webapp/error.hpp"

namespace platform::webapp {

namespace detail {
struct AppInner;
}

/// How a window with its single webview is made.
struct WindowConfig {
  std::string label;  // of the window and of its webview
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  /// A page path of the embedded assets ("index.html", "dash//127.0.0.1/3000"); empty opens
  /// the application's start URL.
  std::string page;
};

struct Size {
  double width = 0;
  double height = 0;
};

struct Position {
  double x = 0;
  double y = 0;
};

/// The address at which `page`, a page path of the embedded assets, loads in a window made
/// with it: the application's own origin, then the path without one leading "/" ("" gives the
/// start URL).
std::string page_address(std::string_view page);

/// Whether `url` is an address of the application's own origin: the scheme, host and port of
/// the embedded assets.
bool is_own_origin(std::string_view url);

/// A handle to a window, cheap to copy. Every operation may be called from any thread: it runs
/// on the main thread and the caller waits for its result. Once the window is gone, operations
/// fail with an error.
class Window {
 public:
  Window(std::shared_ptr<detail::AppInner> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  /// Labels of the webviews this window holds.
  std::expected<std::vector<std::string>, Error> webview_labels() const;
  /// The address its webview shows.
  std::expected<std::string, Error> url() const;
  /// Loads `url` in its webview (a full page load).
  std::expected<void, Error> navigate(std::string_view url) const;

  std::expected<std::string, Error> title() const;
  std::expected<Size, Error> inner_size() const;  // physical pixels
  std::expected<Size, Error> outer_size() const;
  std::expected<Position, Error> inner_position() const;
  std::expected<Position, Error> outer_position() const;
  std::expected<double, Error> scale_factor() const;
  std::expected<bool, Error> is_visible() const;
  std::expected<bool, Error> is_focused() const;
  std::expected<bool, Error> is_maximized() const;
  std::expected<bool, Error> is_minimized() const;
  std::expected<bool, Error> is_fullscreen() const;
  std::expected<bool, Error> is_decorated() const;
  std::expected<bool, Error> is_resizable() const;
  std::expected<void, Error> toggle_maximize() const;
  std::expected<void, Error> close() const;

 private:
  std::shared_ptr<detail::AppInner> app_;
  std::string label_;
};

/// A handle to a webview; on this backend every window holds exactly one, with its label.
class Webview {
 public:
  Webview(std::shared_ptr<detail::AppInner> app, std::string label, std::string window_label)
      : app_(std::move(app)), label_(std::move(label)), window_label_(std::move(window_label)) {}

  const std::string& label() const { return label_; }
  Window window() const { return Window(app_, window_label_); }

 private:
  std::shared_ptr<detail::AppInner> app_;
  std::string label_;
  std::string window_label_;
};

}  // namespace platform::webapp
