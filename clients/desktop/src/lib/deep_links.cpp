#include "clients/desktop/src/lib/deep_links.hpp"

#include <boost/json.hpp>
#include <optional>

#include "clients/desktop/src/lib/deep_link_target.hpp"
#include "clients/desktop/src/lib/embedded_server.hpp"
#include "clients/desktop/src/lib/setup.hpp"
#include "platform/plugins/log/log.hpp"

namespace lensdeck {

using platform::webapp::App;

namespace {

constexpr std::string_view kLogTarget = "lensdeck::deep_links";

DeepLinkTarget route_or_empty(std::optional<DeepLinkTarget> target) {
  if (target) return std::move(*target);
  return Route{};
}

std::optional<std::vector<platform::url::Url>> parse_payload(std::string_view payload) {
  boost::system::error_code ec;
  auto value = boost::json::parse(payload, ec);
  if (ec) return std::nullopt;
  const auto* list = value.if_array();
  if (list == nullptr) return std::nullopt;
  std::vector<platform::url::Url> links;
  links.reserve(list->size());
  for (const auto& element : *list) {
    const auto* text = element.if_string();
    if (text == nullptr) return std::nullopt;
    auto link = platform::url::parse(std::string_view(text->data(), text->size()));
    if (!link) return std::nullopt;
    links.push_back(std::move(*link));
  }
  return links;
}

// `base` with its path replaced by `path`, as the URL Standard's pathname setter replaces it.
std::optional<platform::url::Url> with_path(std::string_view base, std::string_view path) {
  auto url = platform::url::parse(base);
  if (!url || !url->set_pathname(path)) return std::nullopt;
  return std::move(*url);
}

void show_route(const std::string& route, const App& app) {
  // The route always lands inside the application's own origin. On a page of that origin it
  // replaces only the path, so the page's query and fragment stay; a page of another origin,
  // reached by following a link, gives way to the application's own address for the route.
  const std::string path = route.starts_with('/') ? route : "/" + route;
  const std::string start = platform::webapp::page_address("");
  auto main = find_main_window(app);
  if (!main) {
    auto own = with_path(start, path);
    if (!own) return;
    // The serialized path as the page: a new window opens at the very address that the
    // navigation of an open one reaches, leading slashes and escapes included.
    (void)app.create_window(main_window_config(app, std::string(own->path())));
    return;
  }
  auto current = main->window.url();
  if (!current) return;
  auto url = with_path(platform::webapp::is_own_origin(*current) ? *current : start, path);
  if (!url) return;
  (void)main->window.navigate(url->href());
}

}  // namespace

void route_deep_links(const App& app, std::vector<platform::url::Url> links) {
  if (links.empty()) return;
  app.runtime().spawn(deep_link_task(app, std::move(links.front())));
}

void on_new_url_event(const App& app, std::string_view payload) {
  auto links = parse_payload(payload);
  if (!links) {
    platform::log::warn(kLogTarget, "ignoring a deep-link event that is not a list of links");
    return;
  }
  route_deep_links(app, std::move(*links));
}

boost::asio::awaitable<void> deep_link_task(App app, platform::url::Url link) {
  apply_deep_link(route_or_empty(classify_deep_link(link.href())), app);
  co_return;
}

boost::asio::awaitable<void> handle_pipe_command(App app, std::string text) {
  apply_deep_link(route_or_empty(classify_deep_link(text)), app);
  co_return;
}

void apply_deep_link(DeepLinkTarget target, const App& app) {
  if (auto* route = std::get_if<Route>(&target)) {
    show_route(route->route, app);
    return;
  }
  start_embedded_server(app);
}

}  // namespace lensdeck
