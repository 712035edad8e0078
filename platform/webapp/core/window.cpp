/*
 * Each Window operation wraps one backend call for the window's label in a main-thread query
 * through `on_backend` and returns the backend's expected result unchanged, so errors such as an
 * unknown label reach the caller as they are. `webview_labels` is built from `has_window` instead,
 * because each window holds one webview with the window's own label. The seven flag getters come
 * from one macro that maps each method to its `WindowFlag`. The free functions turn page paths
 * into addresses of the local origin and test addresses against that origin.
 */
#include "platform/webapp/window.hpp"

#include "platform/url/url.hpp"
#include "platform/webapp/core/app_inner.hpp"
#include "platform/webapp/core/backend.hpp"
#include "platform/webapp/core/main_thread.hpp"
#include "platform/webapp/core/protocol.hpp"

namespace platform::webapp {

std::string page_address(std::string_view page) { return detail::page_url(page); }

bool is_own_origin(std::string_view url) {
  // Parsed once, on the first call; if this parse fails, `own` stays empty and every later call
  // returns false.
  static const auto own = url::parse(detail::kLocalOrigin);
  const auto parsed = url::parse(url);
  // The port counts too: an address with the same scheme and host but another port is not of the
  // own origin, and one without a host never is.
  return own && parsed && parsed->scheme() == own->scheme() && parsed->has_host() &&
         parsed->host() == own->host() && parsed->port() == own->port();
}

namespace {

// Runs one backend query on the main thread and waits for it.
template <class F>
auto on_backend(const std::shared_ptr<detail::AppInner>& app, F query) {
  // The lambda captures `query` and `app` by reference, which holds only because the caller waits
  // until the query has run.
  return detail::run_on_main(*app, [&] { return query(*app->backend); });
}

}  // namespace

std::expected<std::vector<std::string>, Error> Window::webview_labels() const {
  const bool exists = on_backend(app_, [&](detail::Backend& b) { return b.has_window(label_); });
  // Same text as the backend's not-found error, so callers see one message for a missing window.
  if (!exists) return std::unexpected(Error{"window \"" + label_ + "\" not found"});
  return std::vector<std::string>{label_};
}

std::expected<std::string, Error> Window::url() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.url(label_); });
}

std::expected<void, Error> Window::navigate(std::string_view url) const {
  return on_backend(app_, [&](detail::Backend& b) { return b.navigate(label_, url); });
}

std::expected<std::string, Error> Window::title() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.title(label_); });
}

std::expected<Size, Error> Window::inner_size() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.inner_size(label_); });
}

std::expected<Size, Error> Window::outer_size() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.outer_size(label_); });
}

std::expected<Position, Error> Window::inner_position() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.inner_position(label_); });
}

std::expected<Position, Error> Window::outer_position() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.outer_position(label_); });
}

std::expected<double, Error> Window::scale_factor() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.scale_factor(label_); });
}

// One getter per flag; `#undef` below keeps the macro name from leaking past this file's
// definitions.
#define LENSDECK_WINDOW_FLAG(method, flag_name)                                                   \
  std::expected<bool, Error> Window::method() const {                                             \
    return on_backend(                                                                            \
        app_, [&](detail::Backend& b) { return b.flag(label_, detail::WindowFlag::flag_name); }); \
  }

LENSDECK_WINDOW_FLAG(is_visible, Visible)
LENSDECK_WINDOW_FLAG(is_focused, Focused)
LENSDECK_WINDOW_FLAG(is_maximized, Maximized)
LENSDECK_WINDOW_FLAG(is_minimized, Minimized)
LENSDECK_WINDOW_FLAG(is_fullscreen, Fullscreen)
LENSDECK_WINDOW_FLAG(is_decorated, Decorated)
LENSDECK_WINDOW_FLAG(is_resizable, Resizable)

#undef LENSDECK_WINDOW_FLAG

std::expected<void, Error> Window::toggle_maximize() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.toggle_maximize(label_); });
}

std::expected<void, Error> Window::close() const {
  return on_backend(app_, [&](detail::Backend& b) { return b.close(label_); });
}

}  // namespace platform::webapp
