#include <string>
#include <string_view>

#include "clients/desktop/src/lib/deep_link_target.hpp"
#include "platform/url/url.hpp"

namespace lensdeck {

std::optional<DeepLinkTarget> classify_deep_link(std::string_view text) {
  constexpr std::string_view kPrefix = "tidewarden-lensdeck://";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  // Raw bytes, before parsing: a query, a fragment or a trailing control makes another link.
  if (text == "tidewarden-lensdeck://embedded" || text == "tidewarden-lensdeck://embedded/") {
    return Embedded{};
  }
  const auto url = platform::url::parse(text);
  if (!url || !url->has_host()) return std::nullopt;
  // The authority is what the serialization holds between "scheme://" and the path.
  const std::size_t authority_begin = url->scheme().size() + 3;
  std::string route(url->href().substr(authority_begin, url->path_start() - authority_begin));
  route += '/';
  route += url->path();
  return Route{std::move(route)};
}

}  // namespace lensdeck
