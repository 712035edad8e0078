/*
 * Checks the HTTP client's two pure helpers against fixed tables: which Content-Length texts parse
 * and to what value, and how a status code becomes its display text.
 */
#include "platform/plugins/updater/http_client.hpp"

#include <gtest/gtest.h>

namespace platform::updater {
namespace {

TEST(ParseContentLength, OptionalPlusThenDigitsWithin64Bits) {
  // The largest accepted value is 2^64−1; one more overflows and gives none, as do signs other
  // than a single leading plus, blanks, separators, hex and exponents.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+1234", 1234},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, length] : cases) {
    EXPECT_EQ(parse_content_length(text), length) << '"' << text << '"';
  }
}

TEST(StatusText, CodeAndStandardReason) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(302), "302 Found");
  // 599 has no registered phrase, so only the digits come back.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace platform::updater
