#include "clients/desktop/src/lib/deep_links.hpp"

#include <boost/json.hpp>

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

void show_route(const std::string& route, const App& app) {
  // The route always lands inside the application's own origin: it only ever replaces the path
  // of an app URL, exactly as the URL Standard's pathname setter does.
  std::string path = route.starts_with('/') ? route : "/" + route;
  auto main = find_main_window(app);
  if (!main) {
    (void)app.create_window(main_window_config(app, path.substr(1)));
    return;
  }
  auto current = main->window.url();
  if (!current) return;
  auto url = platform::url::parse(*current);
  if (!url || !url->set_pathname(path)) return;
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
