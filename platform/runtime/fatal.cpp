#include "platform/runtime/fatal.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::runtime {
namespace {

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The name the main thread carries; a thread nobody named inherits it (or the name of whichever
// thread created it), so a match means the thread was never given a name of its own.
std::string main_thread_name() {
  std::array<char, 64> buffer{};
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

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string current_thread_name() {
  if (on_main_thread()) return "main";
  std::array<char, 64> buffer{};
  if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) != 0) {
    return "<unnamed>";
  }
  std::string name = buffer.data();
  if (name.empty() || name == main_thread_name()) return "<unnamed>";
  return name;
}

void fatal_stop(std::string_view message, std::string_view error) {
  std::string report;
  try {
    report.reserve(message.size() + error.size() + 48);
    report += "thread '";
    report += current_thread_name();
    report += "' panicked: ";
    report += message;
    if (!error.empty()) {
      report += ": ";
      report += error;
    }
    report += '\n';
  } catch (...) {
    // Out of memory while building the report: say what we can without allocating.
    write_all(STDERR_FILENO, "thread panicked: ");
    write_all(STDERR_FILENO, message);
    write_all(STDERR_FILENO, "\n");
    std::abort();
  }
  write_all(STDERR_FILENO, report);
  std::abort();
}

}  // namespace platform::runtime
