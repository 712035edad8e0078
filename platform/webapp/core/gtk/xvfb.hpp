#pragma once

// An X server of the test's own: Xvfb on the first free display number from a per-process
// offset, reachable only through its Unix socket. Test support, not part of the library.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace platform::webapp::testing {

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { stop(); }

  /// Starts the server and sets DISPLAY. Tries up to 40 display numbers; each attempt waits at
  /// most 5 s for the server's socket. False when none came up.
  bool start() {
    const int first = 200 + static_cast<int>(::getpid() % 400);
    for (int n = first; n < first + 40; ++n) {
      if (std::filesystem::exists(socket_path(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      if (try_display(n)) {
        ::setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
        return true;
      }
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static std::string socket_path(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

  bool try_display(int n) {
    std::string display = ":" + std::to_string(n);
    std::string args[] = {"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), args[6].data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "Xvfb", &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // lost the number to another
      if (std::filesystem::exists(socket_path(n))) {
        pid_ = pid;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }

  pid_t pid_ = -1;
};

}  // namespace platform::webapp::testing
