/*
 * Writes the fatal report and ends the process. `current_thread_name` tells three cases apart: the
 * main thread, a thread given its own name, and a thread still carrying the name inherited from
 * the process, which it reports as "<unnamed>". `fatal_stop` builds the whole line in one string
 * and hands it to one `write_all` call before aborting. If building the string throws, it writes a
 * shorter report from fixed pieces instead.
 */
#include "platform/runtime/fatal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/runtime/thread_identity.hpp"

namespace platform::runtime {
namespace {

// Retries on `EINTR` and continues after partial writes until all text is out. Any other error
// ends the loop silently, because nothing better can be done while stopping.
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
  if (detail::on_main_thread()) return "main";
  std::array<char, 64> buffer{};
  // A failed lookup falls back to "<unnamed>" rather than reporting garbage.
  if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) != 0) {
    return "<unnamed>";
  }
  std::string name = buffer.data();
  // New threads inherit the process name. A name equal to the main thread's name therefore means
  // the thread was never named.
  if (name.empty() || name == detail::main_thread_name()) return "<unnamed>";
  return name;
}

void fatal_stop(std::string_view message, std::string_view error) {
  std::string report;
  try {
    // The extra 48 bytes leave room for the fixed text and a short thread name, so the appends
    // usually need no further allocation.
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
    // `fail_fast` ends the process here, so the normal write below never runs after this fallback.
    detail::fail_fast();
  }
  write_all(STDERR_FILENO, report);
  detail::fail_fast();
}

}  // namespace platform::runtime
