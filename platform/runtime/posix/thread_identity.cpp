/*
 * Linux thread identity helpers. The main thread is the one whose kernel thread id equals the
 * process id. Its name is read from `/proc/self/comm` without the trailing newline. An empty
 * string is returned when the file cannot be opened.
 */
#include "platform/runtime/thread_identity.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace platform::runtime::detail {

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

std::string main_thread_name() {
  std::array<char, 64> buffer{};
  // The "e" mode flag opens the file close-on-exec.
  std::FILE* comm = std::fopen("/proc/self/comm", "re");
  if (comm == nullptr) return {};
  std::string name;
  if (std::fgets(buffer.data(), static_cast<int>(buffer.size()), comm) != nullptr) {
    name = buffer.data();
    if (!name.empty() && name.back() == '\n') name.pop_back();
  }
  std::fclose(comm);
  return name;
}

void fail_fast() noexcept { std::abort(); }

}  // namespace platform::runtime::detail
