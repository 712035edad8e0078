// Fuzz target: a URL's serialization is printable ASCII and parses again to itself, its
// components are views of that serialization, and the pathname setter given the URL's own path
// changes nothing. Any breach aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = platform::url::parse(input);
  if (!url) {
    require(!url.error().message.empty());
    return 0;
  }
  const std::string href(url->href());
  // Printable ASCII; a space only inside an opaque path, never at either end.
  for (char c : href) require(c >= 0x20 && c < 0x7f);
  require(href.front() != ' ' && href.back() != ' ');
  const auto again = platform::url::parse(href);
  require(again.has_value() && again->href() == href);
  require(href.substr(url->path_start(), url->path().size()) == url->path());
  for (std::string_view part : {url->scheme(), url->username(), url->password(), url->host(),
                                url->path(), url->query(), url->fragment()}) {
    require(within(part, url->href()));
  }
  if (!url->has_opaque_path()) {
    const std::string path(url->path());
    require(url->set_pathname(path) && url->href() == href);
  }
  return 0;
}
