/*
 * Tests the log through its public calls: records before install are dropped, missing folders are
 * created and levels below Info are filtered. A blocked folder fails install with its path in the
 * message, and concurrent writers never tear lines or pass the size cap.
 */
#include "platform/plugins/log/log.hpp"

#include "platform/plugins/log/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

using test::read_file;
using test::split_lines;
using test::TempDir;
using ::testing::HasSubstr;

// Drops the first 22 bytes of each line, the time stamp of 12 plus 10 characters that the regex
// below matches as "[dddd-dd-dd][dd:dd:dd]", so the rest compares as fixed text.
std::vector<std::string> untimed_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  for (const auto& line : split_lines(read_file(file))) lines.push_back(line.substr(22));
  return lines;
}

// Runs in a process of its own, so that nothing was installed before it.
TEST(Log, RecordsBeforeInstallAreDroppedNotKept) {
  // The threadsafe style re-executes the test binary to run only this test in the child, so no
  // earlier test's install is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means install failed and 1 means the file held other lines; the parent checks only
  // for 0.
  EXPECT_EXIT(
      {
        TempDir dir;
        info("early", "before install");
        if (!install({dir.path(), "app.log"})) std::_Exit(2);
        info("late", "after install");
        const auto lines = untimed_lines(dir.path() / "app.log");
        std::_Exit(lines == std::vector<std::string>{"[late][INFO] after install\n"} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Log, InstallCreatesMissingFoldersAndWritesErrorWarnInfoOnly) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "b" / "dev.example.app" / "logs";
  // The two-member initialiser leaves the level at Info and the cap at 40000.
  ASSERT_TRUE(install({folder, "Example App.log"}).has_value());
  for (const char* target : {"lensdeck::embedded_server", "other::module"}) {
    error(target, "e");
    warn(target, "w");
    info(target, "i");
    debug(target, "d");
    trace(target, "t");
  }
  // For each target, Info keeps error, warn and info and drops debug and trace: three lines per
  // target, in call order.
  EXPECT_EQ(untimed_lines(folder / "Example App.log"),
            (std::vector<std::string>{
                "[lensdeck::embedded_server][ERROR] e\n", "[lensdeck::embedded_server][WARN] w\n",
                "[lensdeck::embedded_server][INFO] i\n", "[other::module][ERROR] e\n",
                "[other::module][WARN] w\n", "[other::module][INFO] i\n"}));
}

TEST(Log, InstallFailsWhenTheFolderCannotBeCreated) {
  TempDir dir;
  test::write_file(dir.path() / "blocker", "a file where a folder should be");
  auto installed = install({dir.path() / "blocker" / "logs", "app.log"});
  ASSERT_FALSE(installed.has_value());
  // The error message must name the folder that could not be created.
  EXPECT_THAT(installed.error().message, HasSubstr((dir.path() / "blocker" / "logs").string()));
}

// Eight threads at once: every line in the file is whole, each thread's lines keep their
// order, and the file never passes the cap, checked after every phase.
TEST(Log, ConcurrentRecordsNeverTearLinesOrPassTheCap) {
  constexpr int kThreads = 8;
  constexpr int kPhases = 4;
  constexpr int kPerPhase = 500;
  // Equals the default `max_file_size` that the two-member `LogSettings` gets from `install`.
  constexpr std::uintmax_t kCap = 40000;
  TempDir dir;
  ASSERT_TRUE(install({dir.path(), "app.log"}).has_value());
  const std::regex line_form(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[thread::(\d)\]\[INFO\] (\d+) (x*)\n)");

  for (int phase = 0; phase < kPhases; ++phase) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, phase] {
        const std::string target = "thread::" + std::to_string(t);
        for (int i = 0; i < kPerPhase; ++i) {
          const int sequence = phase * kPerPhase + i;
          // Message lengths vary with the sequence, so rotations fall at different points:
          // sequence 96 carries 96 x's and 97 carries none.
          info(target, std::to_string(sequence) + " " + std::string(sequence % 97, 'x'));
        }
      });
    }
    for (auto& thread : threads) thread.join();

    const std::string content = read_file(dir.path() / "app.log");
    // After every phase the file stays at or below the cap and ends on a whole line.
    ASSERT_LE(content.size(), kCap) << "phase " << phase;
    ASSERT_TRUE(content.ends_with('\n')) << "phase " << phase;
    std::vector<int> last(kThreads, -1);
    for (const auto& line : split_lines(content)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, line_form)) << "torn line: " << line;
      const int thread = std::stoi(match[1]);
      const int sequence = std::stoi(match[2]);
      EXPECT_EQ(match[3].length(), sequence % 97) << line;
      // Lines written before a rotation are gone, so only increasing order is checked, not an
      // unbroken run.
      EXPECT_GT(sequence, last[thread]) << line;
      last[thread] = sequence;
    }
    // The phase's last record is in the file: the rotation it may have caused lost nothing.
    EXPECT_EQ(*std::max_element(last.begin(), last.end()) % kPerPhase, kPerPhase - 1);
  }
}

}  // namespace
}  // namespace platform::log
