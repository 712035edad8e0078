/*
 * Tests the policy writer and the shipped default map, and, by running a helper binary several
 * times, that each process orders the directives by its own hash seed while all agree on their
 * contents.
 */
#include "platform/webapp/assets/csp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "platform/webapp/assets/test_support.hpp"

namespace platform::webapp {
namespace {

using testing::directive_map;
using testing::directives;

TEST(Csp, PolicyTextWritesEveryDirectiveInTheMapsOrder) {
  CspMap map;
  map.emplace("connect-src", CspSources{std::vector<std::string>{"'self'", "ipc:"}});
  map.emplace("script-src", CspSources{"'self' 'wasm-unsafe-eval'"});
  map.emplace("upgrade-insecure-requests", CspSources{""});
  map.emplace("sandbox", CspSources{std::vector<std::string>{}});

  // The expectation follows the map's own iteration, since the order is seeded per process; the
  // empty text and empty list directives add only their names.
  std::string expected;
  for (auto const& [name, sources] : map) {
    if (!expected.empty()) expected += "; ";
    expected += name;
    if (name == "connect-src") expected += " 'self' ipc:";
    if (name == "script-src") expected += " 'self' 'wasm-unsafe-eval'";
  }
  EXPECT_EQ(to_policy_text(map), expected);
  // An empty map writes an empty policy.
  EXPECT_EQ(to_policy_text(CspMap{}), "");
}

TEST(Csp, DefaultMapIsTheShippedPolicy) {
  CspMap const map = default_csp_map("https://reports.invalid/api/1/security/?sentry_key=k");
  // Eight directives: one list and seven texts.
  ASSERT_EQ(map.size(), 8u);
  using List = std::vector<std::string>;
  EXPECT_EQ(std::get<List>(map.at("connect-src").value),
            (List{"'self'", "http://127.0.0.1", "http://127.0.0.1:*", "ws://localhost:5174/",
                  "ipc:", "http://ipc.localhost"}));
  std::map<std::string, std::string> const texts = {
      {"default-src", "'self'"},
      {"frame-src", "'self'"},
      {"img-src", "'self'"},
      {"object-src", "'none'"},
      {"report-uri", "https://reports.invalid/api/1/security/?sentry_key=k"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  for (auto const& [name, text] : texts) {
    EXPECT_EQ(std::get<std::string>(map.at(name).value), text) << name;
  }
}

// Each run of the helper is a process of its own with its own hash seed.
TEST(Csp, ProcessesOrderTheDirectivesDifferentlyButAgreeOnThem) {
  std::set<std::string> orders;
  std::map<std::string, std::string> first;
  for (int run = 0; run < 8; ++run) {
    // The helper prints one line ending in a newline, which substr drops before parsing.
    std::string const policy = testing::run(LENSDECK_ASSETS_CSP_HELPER);
    ASSERT_FALSE(policy.empty());
    std::string order;
    for (auto const& [name, sources] : directives(policy.substr(0, policy.size() - 1))) {
      order += name + ",";
    }
    orders.insert(order);
    auto const map = directive_map(policy.substr(0, policy.size() - 1));
    EXPECT_EQ(map.size(), 8u);
    if (run == 0) first = map;
    // Every run must yield the same directive-to-sources map as the first.
    EXPECT_EQ(map, first);
  }
  // Eight processes all writing one order is taken to mean the seed is not drawn per process.
  EXPECT_GT(orders.size(), 1u) << "eight processes wrote the directives in one order";
}

}  // namespace
}  // namespace platform::webapp
