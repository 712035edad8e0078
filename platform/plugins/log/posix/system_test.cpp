/*
 * Checks local_app_data_dir against five environment settings, each restored afterwards by
 * `ScopedEnv`.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/plugins/log/log.hpp"
#include "platform/plugins/log/test_support.hpp"

namespace platform::log {
namespace {

TEST(Log, LocalAppDataDirFollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  // Empty and relative XDG_DATA_HOME both fall back to HOME; with both unset the result is the
  // empty path.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    test::ScopedEnv home("HOME", c.home);
    // The streamed text names the failing case.
    EXPECT_EQ(local_app_data_dir(), c.expected)
        << c.xdg_data_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace platform::log
