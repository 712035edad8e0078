// Differential test against node's URL parser on a few thousand generated inputs. A million
// run on demand: scripts/url-diff.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/url/testing/url_diff.hpp"

namespace {

bool node_available() { return std::system("node --version > /dev/null 2>&1") == 0; }

TEST(UrlDiff, SameHrefAsNode) {
  if (!node_available()) GTEST_SKIP() << "node is not installed";
  int shown = 0;
  const auto result = platform::url::testing::run_differential(
      4000, 20240601, LENSDECK_URL_ORACLE,
      [&](std::string_view input, std::string_view ours, std::string_view node) {
        if (++shown <= 20) {
          ADD_FAILURE() << "input \"" << input << "\"\n  ours: " << ours << "\n  node: " << node;
        }
      });
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.mismatches, 0u);
  std::printf("differential: %llu inputs compared with node, %llu differ\n",
              static_cast<unsigned long long>(result.compared),
              static_cast<unsigned long long>(result.mismatches));
}

// The generator is deterministic, so a reported input can be found again from its seed.
TEST(UrlDiff, GeneratorIsDeterministic) {
  std::mt19937_64 a(7), b(7);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(platform::url::testing::generate_input(a), platform::url::testing::generate_input(b));
  }
}

}  // namespace
