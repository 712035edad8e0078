/*
 * Tests settings parsing and which start arguments DeepLink::get_current reports as a link.
 * shipped parses a sample section with one scheme and feeds both tests. The first test checks the
 * accepted section, a null section and four malformed ones. The second walks a table of argument
 * lists, each paired with the serialized link expected, or none.
 */
#include "platform/plugins/deep_link/deep_link.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace platform::deep_link {
namespace {

Settings shipped() {
  auto section = boost::json::parse(
      R"({"desktop": {"schemes": ["tidewarden-lensdeck"], "role": "None"}, "mobile": []})");
  auto settings = parse_settings(&section);
  EXPECT_TRUE(settings.has_value());
  // value_or keeps the callers running with empty settings after a failed parse has already been
  // recorded.
  return settings.value_or(Settings{});
}

TEST(DeepLinkSettings, ReadsSchemesAndRefusesMalformedSections) {
  EXPECT_EQ(shipped().schemes, std::vector<std::string>{"tidewarden-lensdeck"});
  // A null section is not an error; it gives settings with no schemes.
  EXPECT_TRUE(parse_settings(nullptr)->schemes.empty());
  // Each input hits one refusal: a non-object root, a non-object "desktop", a non-list "schemes"
  // and a non-string scheme.
  for (const char* bad : {R"([])", R"({"desktop": 1})", R"({"desktop": {"schemes": "x"}})",
                          R"({"desktop": {"schemes": [1]}})"}) {
    auto section = boost::json::parse(bad);
    EXPECT_FALSE(parse_settings(&section).has_value()) << bad;
  }
}

TEST(DeepLinkCurrent, OnlyAFirstArgumentOfAConfiguredSchemeIsALink) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;  // serialized, when reported
  };
  // Only the first argument counts: a link placed after "x" is ignored, and an uppercase scheme
  // comes back lowercased.
  const Case cases[] = {
      {{"prog"}, std::nullopt},
      {{"prog", ""}, std::nullopt},
      {{"prog", "not a url"}, std::nullopt},
      {{"prog", "https://example.com/"}, std::nullopt},
      {{"prog", "tidewarden-lensdeck://dash/127.0.0.1/3000"},
       "tidewarden-lensdeck://dash/127.0.0.1/3000"},
      {{"prog", "TIDEWARDEN-LENSDECK://dash"}, "tidewarden-lensdeck://dash"},
      {{"prog", "tidewarden-lensdeck://embedded", "tidewarden-lensdeck://dash"},
       "tidewarden-lensdeck://embedded"},
      {{"prog", "x", "tidewarden-lensdeck://dash"}, std::nullopt},
  };
  for (const auto& c : cases) {
    DeepLink links(shipped(), c.args);
    auto current = links.get_current();
    // get_current must never fail, whatever the arguments are.
    ASSERT_TRUE(current.has_value());
    if (!c.link) {
      EXPECT_FALSE(current->has_value()) << c.args.back();
      continue;
    }
    ASSERT_TRUE(current->has_value()) << c.args.back();
    ASSERT_EQ((*current)->size(), 1u);
    EXPECT_EQ((**current)[0].href(), *c.link);
  }
}

}  // namespace
}  // namespace platform::deep_link
