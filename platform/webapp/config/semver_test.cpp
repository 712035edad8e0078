/*
 * Checks SemVer::parse against the version grammar, including the largest 64-bit number as a
 * component. It also checks the ordering against a strictly increasing chain of versions, with
 * extra cases where build metadata meets precedence.
 */
#include "platform/webapp/config/semver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::webapp {
namespace {

TEST(SemVerParse, AcceptsTheGrammarAndRoundTrips) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {
      {"1.1.3", 1, 1, 3, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-alpha-1.0.x-y", 1, 0, 0, "alpha-1.0.x-y", ""},
      {"1.0.0+001.sha-5114f85", 1, 0, 0, "", "001.sha-5114f85"},
      {"1.0.0-rc.1+build.1", 1, 0, 0, "rc.1", "build.1"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // Formatting a parsed version must give back the exact input text.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVerParse, RefusesWhatTheGrammarDoesNot) {
  // Each entry breaks one rule: missing or extra components, a prefix or surrounding space,
  // leading zeros in a number or numeric pre-release identifier, an empty identifier, a character
  // outside the allowed set, a component one past 18446744073709551615, or an empty pre-release
  // before '+'.
  for (const char* bad :
       {"",          "1",          "1.2",     "1.2.3.4",    "v1.2.3",
        " 1.2.3",    "1.2.3 ",     "01.2.3",  "1.02.3",     "1.2.03",
        "1.2.-3",    "1.2.3-",     "1.2.3+",  "1.2.3-a..b", "1.2.3-01",
        "1.2.3-a_b", "1.2.3+a..b", "1.2.3+ä", "1..3",       "18446744073709551616.0.0",
        "1.2.3-+b"}) {
    auto v = SemVer::parse(bad);
    EXPECT_FALSE(v.has_value()) << '"' << bad << '"';
    if (!v) {
      // A refusal must come with a non-empty message.
      EXPECT_FALSE(v.error().empty());
    }
  }
  // Leading zeros are fine in build metadata.
  EXPECT_TRUE(SemVer::parse("1.2.3+007").has_value());
}

// value() throws when the text does not parse, which fails the test that used it.
SemVer v(const char* text) { return SemVer::parse(text).value(); }

TEST(SemVerOrder, FollowsPrecedenceThenBuild) {
  // Strictly increasing: the semver.org example chain, numbers compared as numbers, and
  // build metadata used only to break ties.
  const std::vector<const char*> chain = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-9",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+1",
      "1.0.0+2",
      "1.0.0+10",
      "1.0.0+a",
      "1.0.1",
      "1.1.2",
      "1.1.3",
      "1.2.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  // Only neighbours are compared, in both directions. For example, 1.0.0-9 < 1.0.0-10 because
  // numeric identifiers compare as numbers, and 1.0.0-10 < 1.0.0-alpha because numeric identifiers
  // rank below alphanumeric ones.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(v(chain[i + 1]), v(chain[i]));
    EXPECT_NE(v(chain[i]), v(chain[i + 1]));
  }
  EXPECT_EQ(v("1.1.3"), v("1.1.3"));
  EXPECT_EQ(v("1.0.0-rc.1+x"), v("1.0.0-rc.1+x"));
  // Build metadata never outranks precedence.
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0"));
  // The patch number decides here, however large the build part is.
  EXPECT_LT(v("1.1.3+999"), v("1.1.4"));
  // Equal values written differently stay distinct and ordered.
  EXPECT_NE(v("1.0.0+01"), v("1.0.0+1"));
}

}  // namespace
}  // namespace platform::webapp
