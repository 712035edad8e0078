// url_diff [count] [seed]: compares platform::url::parse with node's URL parser on `count`
// generated inputs (default 1000000) and prints each difference and a summary. Exits 0 when
// there is none.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/url/testing/url_diff.hpp"

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const auto result = platform::url::testing::run_differential(
      count, seed, LENSDECK_URL_ORACLE,
      [](std::string_view input, std::string_view ours, std::string_view node) {
        std::printf("input %.*s\n  ours %.*s\n  node %.*s\n", static_cast<int>(input.size()),
                    input.data(), static_cast<int>(ours.size()), ours.data(),
                    static_cast<int>(node.size()), node.data());
      });
  if (!result.error.empty()) std::fprintf(stderr, "url_diff: %s\n", result.error.c_str());
  std::printf("url_diff: %llu inputs (seed %llu) compared with node, %llu differ\n",
              static_cast<unsigned long long>(result.compared),
              static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(result.mismatches));
  return result.error.empty() && result.mismatches == 0 ? 0 : 1;
}
