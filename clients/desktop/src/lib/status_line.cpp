/*
 * Writes a line to a standard stream, looping over partial writes until every byte has been taken.
 */
#include "clients/desktop/src/lib/status_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace lensdeck {

namespace {

void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero-byte write drops the rest of the line.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void print_stdout(std::string_view line) { write_line(STDOUT_FILENO, line); }
void print_stderr(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace lensdeck
