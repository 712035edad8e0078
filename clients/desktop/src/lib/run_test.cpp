/*
 * Checks that to_valid_utf8 keeps valid UTF-8 byte for byte and puts one U+FFFD (EF BF BD) in
 * place of each maximal invalid subpart.
 */
#include "clients/desktop/src/lib/run.hpp"

#include <gtest/gtest.h>

namespace lensdeck {
namespace {

TEST(ToValidUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A cut-short valid prefix such as E2 82 counts as one subpart; where the second byte cannot
  // follow the first, as in C0 AF, ED A0 80 or F4 90 80 80, every byte is replaced alone.
  const Case cases[] = {
      {"", ""},
      {"tidewarden-lensdeck://dash", "tidewarden-lensdeck://dash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},      // cut short
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one subpart, one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two replacements
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lensdeck
