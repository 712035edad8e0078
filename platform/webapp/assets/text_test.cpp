/*
 * Checks percent_decode on valid, partial and invalid escapes. It also checks to_utf8_lossy and
 * is_utf8 against one shared table of well-formed and ill-formed UTF-8.
 */
#include "platform/webapp/assets/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::webapp {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  Pairs const cases = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"%41%62", "Ab"},
      {"a%2fb%2Fc", "a/b/c"},
      {"%00", std::string("\0", 1)},
      {"%", "%"},
      {"%4", "%4"},
      {"x%4", "x%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xFF"},
  };
  for (auto const& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  std::string const r = "\xEF\xBF\xBD";
  // Expects one replacement per maximal ill-formed run. A cut-short sequence is one run, but an
  // overlong, surrogate or out-of-range form leaves its trailing bytes to be replaced one by one.
  Pairs const cases = {
      {"", ""},
      {"ascii", "ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},
      {"\xC3"
       "A",
       r + "A"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xE0\x80\x80", r + r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98", r},
      {"\x80\x80", r + r},
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
  };
  for (auto const& [in, out] : cases)
    EXPECT_EQ(to_utf8_lossy(in), out) << ::testing::PrintToString(in);
  // is_utf8 must be true exactly when the lossy conversion leaves the input unchanged, which ties
  // both functions to the same table.
  for (auto const& [in, out] : cases)
    EXPECT_EQ(is_utf8(in), in == out) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace platform::webapp
