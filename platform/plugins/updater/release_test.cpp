/*
 * Tests the release helpers by exact text. parse_release runs through a table of replies, each of
 * which either parses or fails with one full message. Separate tests then cover kept fields, RFC
 * 3339 dates, placeholder filling, platform keys and the choice of download. Messages are compared
 * whole, so any change to an error text in release.cpp must be mirrored here.
 */
#include "platform/plugins/updater/release.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace platform::updater {
namespace {

// The signature that KeepsEveryField sends and expects back unchanged.
constexpr std::string_view kSig = "c2ln";

struct ParseCase {
  const char* name;
  const char* json;
  // Either way the error text is matched in full, not as a prefix.
  const char* error;  // nullptr: the record parses
};

class ParseRelease : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRelease, GivesRecordOrExactError) {
  const auto& c = GetParam();
  // boost::json::parse throws on malformed JSON, so each case's text must be valid JSON; only the
  // record's content is under test.
  auto record = parse_release(boost::json::parse(c.json));
  if (c.error == nullptr) {
    EXPECT_TRUE(record.has_value()) << record.error();
  } else {
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), c.error);
  }
}

// Each case's name becomes its test name through the lambda at the end, so names must be unique
// and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseRelease,
    ::testing::Values(
        ParseCase{"flat", R"({"version":"1.2.0","url":"https://e.test/a.msi","signature":"c2ln"})",
                  nullptr},
        ParseCase{"platforms_only", R"({"version":"1.2.0","platforms":{"linux-x86_64":
                  {"url":"https://e.test/a","signature":"s"}}})",
                  nullptr},
        ParseCase{"nulls_are_absent", R"({"version":"1.2.0","notes":null,"pub_date":null,
                  "platforms":null,"url":"https://e.test/a","signature":"s"})",
                  nullptr},
        ParseCase{"pub_date_with_offset_and_fraction", R"({"version":"1.2.0",
                  "pub_date":"2024-02-29T23:59:60.123+05:30","url":"https://e.test/a","signature":"s"})",
                  nullptr},
        ParseCase{"missing_version", R"({"url":"https://e.test/a","signature":"s"})",
                  "missing field `version`"},
        ParseCase{"missing_url", R"({"version":"1.2.0","signature":"s"})",
                  "the `url` field was not set on the updater response"},
        ParseCase{"missing_signature", R"({"version":"1.2.0","url":"https://e.test/a"})",
                  "the `signature` field was not set on the updater response"},
        ParseCase{"missing_both_names_url_first", R"({"version":"1.2.0"})",
                  "the `url` field was not set on the updater response"},
        ParseCase{"bad_pub_date", R"({"version":"1.2.0","pub_date":"2024-05-01 08:00:00Z",
                  "url":"https://e.test/a","signature":"s"})",
                  "invalid value for `pub_date`: expected 'T' between the date and the time"},
        ParseCase{"pub_date_not_text", R"({"version":"1.2.0","pub_date":5,
                  "url":"https://e.test/a","signature":"s"})",
                  "invalid type for `pub_date`: expected a string"},
        ParseCase{"not_an_object", R"(["1.2.0"])", "invalid type: expected a JSON object"},
        ParseCase{"platform_without_signature", R"({"version":"1.2.0","platforms":{"linux-x86_64":
                  {"url":"https://e.test/a"}}})",
                  "missing field `platforms.linux-x86_64.signature`"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reasons after the field name come from the semantic-version and URL parsers.
TEST(ParseReleaseMessages, BadVersionAndBadUrlNameTheirField) {
  // "1.2" lacks a patch number. Only the prefix is checked here, since the rest of the message
  // comes from SemVer::parse.
  auto version =
      parse_release(boost::json::parse(R"({"version":"1.2","url":"https://e/a","signature":"s"})"));
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().starts_with("invalid value for `version`: ")) << version.error();

  // The same holds for the URL parser: the field name is fixed, the reason is not.
  auto url =
      parse_release(boost::json::parse(R"({"version":"1.2.0","url":"not a url","signature":"s"})"));
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().starts_with("invalid value for `url`: ")) << url.error();
}

TEST(ParseReleaseFields, KeepsEveryField) {
  // The version's pre-release and build parts must survive a round trip through SemVer.
  auto record = parse_release(boost::json::parse(R"({"version":"2.0.0-rc.1+b7","notes":"n",
      "pub_date":"2024-05-01T08:00:00Z","url":"https://e.test/a b","signature":"c2ln"})"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->version.to_string(), "2.0.0-rc.1+b7");
  EXPECT_EQ(record->notes, "n");
  EXPECT_EQ(record->pub_date, "2024-05-01T08:00:00Z");
  EXPECT_FALSE(record->platforms);
  ASSERT_TRUE(record->download);
  // Shows that the stored URL is the parser's normalized href, with the space encoded.
  EXPECT_EQ(record->download->url, "https://e.test/a%20b");  // as the URL parser writes it
  EXPECT_EQ(record->download->signature, kSig);
}

TEST(Rfc3339, AcceptsAndRefuses) {
  // These cover lower-case 't' and 'z', a fraction with a negative offset, 29 February 2000
  // (divisible by 400) and a leap second at minute 59.
  for (const char* good :
       {"2024-05-01T08:03:09Z", "2024-05-01t08:03:09z", "1999-12-31T23:59:59.5-08:00",
        "2000-02-29T00:00:00+00:00", "2024-06-30T23:59:60Z"}) {
    EXPECT_TRUE(check_rfc3339(good)) << good;
  }
  // Each entry fails at a different check. "1900-02-29" fails because 1900 is divisible by 100 but
  // not 400. "…08:03:60Z" fails because a 60th second needs minute 59. "+0100" fails because ':'
  // is expected where '0' stands.
  const std::pair<const char*, const char*> bad[] = {
      {"", "expected a year of four digits"},
      {"2024-13-01T00:00:00Z", "the month is out of range"},
      {"2023-02-29T00:00:00Z", "the day is out of range for its month"},
      {"1900-02-29T00:00:00Z", "the day is out of range for its month"},
      {"2024-04-31T00:00:00Z", "the day is out of range for its month"},
      {"2024-05-01", "expected 'T' between the date and the time"},
      {"2024-05-01T24:00:00Z", "the hour is out of range"},
      {"2024-05-01T08:60:00Z", "the minute is out of range"},
      {"2024-05-01T08:03:60Z", "the second is out of range"},
      {"2024-05-01T08:03:09", "expected 'Z' or an offset after the time"},
      {"2024-05-01T08:03:09.Z", "expected digits after the decimal point"},
      {"2024-05-01T08:03:09+0100", "expected an offset of the form +hh:mm"},
      {"2024-05-01T08:03:09+24:00", "the offset is out of range"},
      {"2024-05-01T08:03:09Z ", "unexpected text after the offset"},
  };
  for (const auto& [text, reason] : bad) {
    auto checked = check_rfc3339(text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error(), reason) << text;
  }
}

TEST(FillEndpoint, ReplacesWrittenAndPercentEncodedPlaceholders) {
  const Placeholders values{"1.1.3", "windows", "x86_64", "unknown"};
  // Braces in the path appear percent-encoded, as the URL parser writes them, and are still
  // replaced.
  EXPECT_EQ(fill_endpoint("https://u.test/update/p/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/"
                          "%7B%7Bcurrent_version%7D%7D",
                          values),
            "https://u.test/update/p/windows-x86_64/1.1.3");
  EXPECT_EQ(fill_endpoint("https://u.test/u?t={{target}}&a={{arch}}&v={{current_version}}"
                          "&b={{bundle_type}}&again={{target}}",
                          values),
            "https://u.test/u?t=windows&a=x86_64&v=1.1.3&b=unknown&again=windows");
  // "%7B%7Btarget%7D" lacks the final "%7D", so it matches no pattern and is left untouched.
  EXPECT_EQ(fill_endpoint("https://u.test/{{other}}/%7B%7Btarget%7D", values),
            "https://u.test/{{other}}/%7B%7Btarget%7D");
}

TEST(PlatformKeys, BundleKindOnlyWhenKnown) {
  // With "unknown" as the bundle kind, only the plain target-arch key is tried.
  EXPECT_EQ(platform_keys({"1.1.3", "windows", "x86_64", "unknown"}),
            (std::vector<std::string>{"windows-x86_64"}));
  EXPECT_EQ(platform_keys({"1.1.3", "windows", "x86_64", "nsis"}),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
}

TEST(ChooseDownload, PrefersTheFirstKeyAndNamesEveryKeyTried) {
  // The record has both a top-level download and "platforms", so it checks that platforms take
  // precedence.
  auto record = parse_release(boost::json::parse(R"({"version":"1.2.0","url":"https://e.test/top",
      "signature":"top","platforms":{
      "windows-x86_64":{"url":"https://e.test/plain","signature":"plain"},
      "windows-x86_64-msi":{"url":"https://e.test/msi","signature":"msi"}}})"));
  ASSERT_TRUE(record) << record.error();

  auto both = choose_download(*record, {"windows-x86_64-msi", "windows-x86_64"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->signature, "msi");
  // "nsis" is absent, so the plain "windows-x86_64" entry is chosen.
  auto fallback = choose_download(*record, {"windows-x86_64-nsis", "windows-x86_64"});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->signature, "plain");

  // No key matches, and this fails even though the record has a top-level url; that url is never
  // used as a fallback while platforms exist.
  auto none = choose_download(*record, {"linux-aarch64-nsis", "linux-aarch64"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "None of the fallback platforms `[\"linux-aarch64-nsis\", \"linux-aarch64\"]` were "
            "found in the response `platforms` object");

  auto flat = parse_release(
      boost::json::parse(R"({"version":"1.2.0","url":"https://e.test/top","signature":"top"})"));
  ASSERT_TRUE(flat);
  // Without platforms, the keys are ignored and the top-level download is returned.
  auto top = choose_download(*flat, {"windows-x86_64"});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->url, "https://e.test/top");
}

}  // namespace
}  // namespace platform::updater
