// The end of the event loop, watched from outside: the probe program runs an application and
// the test reads its run events, its exit status and what it wrote.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ProbeRun {
  bool finished = false;
  int status = 0;  // as waitpid reports it
  std::vector<std::string> lines;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExitProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("webapp-exit-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /// Runs the probe with `args`, waits at most 15 s, and kills it when it has not ended.
  ProbeRun run(std::vector<std::string> args) {
    args.insert(args.begin(), LENSDECK_EXIT_PROBE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ProbeRun result;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the probe: " << rc;
      return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &result.status, WNOHANG) == pid) {
        result.finished = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!result.finished) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &result.status, 0);
      ADD_FAILURE() << "the probe did not end";
    }
    std::istringstream lines(slurp(out));
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    result.err = slurp(err);
    return result;
  }

  static int exit_code(const ProbeRun& run) {
    EXPECT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.err;
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  }

  std::filesystem::path dir_;
};

TEST_F(ExitProbe, LastWindowClosedEndsTheProgram) {
  auto run = this->run({"close-last"});
  EXPECT_EQ(exit_code(run), 0);
  EXPECT_THAT(run.lines, ElementsAre("ready", "close-requested main", "destroyed main",
                                     "exit-requested none", "exit"));
}

TEST_F(ExitProbe, ExitCodeReachesTheProcessAndPreventHoldsItBack) {
  // Without any window the loop runs until asked; the code becomes the exit status.
  auto exited = run({"exit", "7"});
  EXPECT_EQ(exit_code(exited), 7);
  EXPECT_THAT(exited.lines, ElementsAre("ready", "exit-requested 7", "exit"));

  auto prevented = run({"prevent", "4"});
  EXPECT_EQ(exit_code(prevented), 4);
  EXPECT_THAT(prevented.lines,
              ElementsAre("ready", "exit-requested 4 prevented", "exit-requested 4", "exit"));
}

TEST_F(ExitProbe, RestartIgnoresPreventAndStartsAgainWithTheSameArguments) {
  const auto marker = dir_ / "marker";
  auto first = run({"restart", marker.string()});
  EXPECT_EQ(exit_code(first), 0);
  // The callback's prevent had no effect on the restart code.
  EXPECT_THAT(first.lines, ::testing::IsSupersetOf({"exit-requested 2147483647", "exit"}));

  // The second run is no child of ours: wait for the line it leaves in the marker.
  std::string text;
  for (int i = 0; i < 1500 && text.find("second") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = slurp(marker);
  }
  EXPECT_EQ(text, "first\nsecond restart " + marker.string() + "\n");
}

TEST_F(ExitProbe, FailingSetupIsAFatalStop) {
  auto run = this->run({"setup-fails"});
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status;
  EXPECT_THAT(run.err, HasSubstr("thread 'main' panicked: Failed to setup app: no window today"));
  EXPECT_THAT(run.lines, ::testing::IsEmpty());
}

}  // namespace
