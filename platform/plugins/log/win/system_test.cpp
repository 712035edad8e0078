#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/plugins/log/log.hpp"

namespace platform::log {
namespace {

// The known folder, not an environment variable, decides; the system keeps LOCALAPPDATA equal.
TEST(Log, LocalAppDataDirIsTheKnownFolderForLocalApplicationData) {
  const char* expected = std::getenv("LOCALAPPDATA");
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path(expected));
  EXPECT_TRUE(std::filesystem::is_directory(local_app_data_dir()));
}

}  // namespace
}  // namespace platform::log
