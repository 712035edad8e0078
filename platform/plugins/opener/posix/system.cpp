/*
 * Starts a program detached and searched on PATH, with stdin on /dev/null, no inherited descriptor
 * above stderr, and default signal state. open_with_system hands the target to xdg-open as its
 * single argument.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/plugins/opener/opener.hpp"

extern char** environ;

namespace platform::opener {

std::expected<void, std::string> spawn_detached(std::span<const std::string> argv) {
  if (argv.empty()) return std::unexpected("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child closes every inherited descriptor above stderr.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every handler at its default, whatever the caller
  // had.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));

  try {
    // A detached thread reaps the child so it does not stay a zombie; waitpid is retried when a
    // signal interrupts it.
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until this process ends; it has started, so the
    // call has still done what it was asked.
  }
  return {};
}

std::expected<void, std::string> open_with_system(std::string_view target) {
  const std::string argv[] = {"xdg-open", std::string(target)};
  return spawn_detached(argv);
}

}  // namespace platform::opener
