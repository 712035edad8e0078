#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clients/desktop/src/lib/deep_link_target.hpp"

namespace lensdeck {
namespace {

std::string describe(const std::optional<DeepLinkTarget>& t) {
  if (!t) return "none";
  if (std::holds_alternative<Embedded>(*t)) return "Embedded";
  return "Route \"" + std::get<Route>(*t).route + "\"";
}

TEST(ClassifyDeepLink, Table) {
  const std::optional<DeepLinkTarget> none;
  const auto route = [](std::string r) {
    return std::optional<DeepLinkTarget>(Route{std::move(r)});
  };
  const std::optional<DeepLinkTarget> embedded = Embedded{};
  const struct {
    std::string text;
    std::optional<DeepLinkTarget> expected;
  } cases[] = {
      {"tidewarden-lensdeck://dash/127.0.0.1/3000", route("dash//127.0.0.1/3000")},
      {"tidewarden-lensdeck://dash/127.0.0.1/3000/calls?x=1#top",
       route("dash//127.0.0.1/3000/calls")},
      {"tidewarden-lensdeck://dash", route("dash/")},
      {"tidewarden-lensdeck://embedded", embedded},
      {"tidewarden-lensdeck://embedded/", embedded},
      {"tidewarden-lensdeck://embedded?x=1", route("embedded/")},
      {"tidewarden-lensdeck://embedded#x", route("embedded/")},
      {"tidewarden-lensdeck://embedded//", route("embedded///")},
      {"tidewarden-lensdeck://Embedded", route("Embedded/")},
      {"tidewarden-lensdeck://embeddeD", route("embeddeD/")},
      {"tidewarden-lensdeck://embedder", route("embedder/")},
      {"tidewarden-lensdeck://", route("/")},
      {"tidewarden-lensdeck:///x", route("//x")},
      {"tidewarden-lensdeck://dash/a b", route("dash//a%20b")},
      {"tidewarden-lensdeck://dash/a/../b/./c", route("dash//b/c")},
      {"tidewarden-lensdeck://dash:99999/", none},
      {"tidewarden-lensdeck://dash:65536/", none},
      {"tidewarden-lensdeck://dash:65535/x", route("dash:65535//x")},
      {"tidewarden-lensdeck://user:secret@dash:8080/x", route("user:secret@dash:8080//x")},
      {"tidewarden-lensdeck://user@dash", route("user@dash/")},
      {"TIDEWARDEN-LENSDECK://dash", none},
      {" tidewarden-lensdeck://dash", none},
      {"tidewarden-lensdeck:/dash", none},
      {"tidewarden-lensdeck:/", none},
      {"", none},
      {"https://example.com/dash", none},
      // One control character after "embedded": 31 bytes, no embedded link; the parser drops it.
      {"tidewarden-lensdeck://embedded\n", route("embedded/")},
      {"tidewarden-lensdeck://embedded\r", route("embedded/")},
      {"tidewarden-lensdeck://embedded ", route("embedded/")},
      {"tidewarden-lensdeck://em\tbedded", route("embedded/")},
      {"tidewarden-lensdeck://dash/\xC3\xA9", route("dash//%C3%A9")},
      {"tidewarden-lensdeck://da sh/", none},  // a space is forbidden in a host
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(classify_deep_link(c.text)), describe(c.expected)) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace lensdeck
