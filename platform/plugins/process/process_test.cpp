/*
 * Runs the process probe and reads its marker file to check a restart and an exit end to end.
 * run_probe waits for the first process only. The restarted run is not this test's child, so the
 * test polls the marker until it holds the expected lines or 20 seconds pass.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/runtime/win/text.hpp"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifdef _WIN32
unsigned long process_id() { return ::GetCurrentProcessId(); }

// Runs the probe with `marker` and waits for that first process only.
void run_probe(const fs::path& marker) {
  const std::wstring probe = fs::path(LENSDECK_PROCESS_PROBE).wstring();
  std::wstring command = platform::runtime::win::quote_argument(probe) + L' ' +
                         platform::runtime::win::quote_argument(marker.wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(::CreateProcessW(probe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &started))
      << platform::runtime::win::error_text(::GetLastError());
  ::CloseHandle(started.hThread);
  EXPECT_EQ(::WaitForSingleObject(started.hProcess, 20'000), WAIT_OBJECT_0);
  ::CloseHandle(started.hProcess);
}
#else
unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

void run_probe(const fs::path& marker) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(LENSDECK_PROCESS_PROBE, LENSDECK_PROCESS_PROBE, marker.c_str(), nullptr);
    // If exec fails, _exit ends the child without running this test binary's exit handlers.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
}
#endif

// The probe's first run calls "restart"; the program starts again by itself (not as a child of
// this test), and that run calls "exit" with a refused and then a valid code.
TEST(ProcessPlugin, RestartStartsTheProgramAgainAndExitAsksWithTheCode) {
  const fs::path marker =
      fs::temp_directory_path() / ("process_test." + std::to_string(process_id()) + ".marker");
  // The probe picks its first or second run by whether the marker exists, so a leftover marker
  // must go.
  fs::remove(marker);
  run_probe(marker);

  // The restart's exit request carries 2147483647. The refused exit call asks nothing, and the
  // valid one asks with 7.
  const std::string want =
      "first\n"
      "exit-requested 2147483647\n"
      "second\n"
      "refused: plugin:process|exit: the argument \"code\" must be an integer of 32 bits\n"
      "exit-requested 7\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string got = read_all(marker);
  // The text is compared whole each time, so extra or wrong lines keep the loop waiting until the
  // deadline, and the check then fails.
  while (got != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = read_all(marker);
  }
  EXPECT_EQ(got, want);
  fs::remove(marker);
}

}  // namespace
