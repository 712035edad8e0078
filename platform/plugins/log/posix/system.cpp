/*
 * Implements the POSIX side: the data folder from XDG_DATA_HOME or HOME, and the open, unlink and
 * stat calls of the capped log file, each reporting failure through errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "platform/plugins/log/file_io.hpp"
#include "platform/plugins/log/log.hpp"

namespace platform::log {

std::filesystem::path local_app_data_dir() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr) {
    std::filesystem::path path(data_home);
    // A relative or empty XDG_DATA_HOME falls through to HOME, and an empty HOME counts as unset.
    if (path.is_absolute()) return path;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return {};
}

namespace detail {

int open_append(const std::filesystem::path& file, bool truncate) {
  // O_APPEND sends each write to the current end of the file; mode 0644 applies only on creation,
  // narrowed by the umask.
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                0644);
}

int remove_file(const std::filesystem::path& file) { return ::unlink(file.c_str()); }

namespace {

FileFacts facts_from(const struct stat& status) {
  // A FIFO or device reports size 0, so it never looks full.
  const bool regular = S_ISREG(status.st_mode);
  return FileFacts{static_cast<std::uintmax_t>(status.st_dev),
                   static_cast<std::uintmax_t>(status.st_ino), regular,
                   regular ? static_cast<std::uintmax_t>(status.st_size) : 0};
}

}  // namespace

int facts_of_open(int fd, FileFacts& facts) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  facts = facts_from(status);
  return 0;
}

int facts_at(const std::filesystem::path& file, FileFacts& facts) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return errno;
  facts = facts_from(status);
  return 0;
}

}  // namespace detail
}  // namespace platform::log
