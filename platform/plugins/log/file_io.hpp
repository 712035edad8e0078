#pragma once

// The few file calls of the capped log file that differ per system.

#include <cstdint>
#include <filesystem>

namespace platform::log::detail {

/// Opens `file` for appending in binary mode, created when missing, emptied when `truncate`;
/// not inherited by child processes. Returns the descriptor, or -1 with errno set.
int open_append(const std::filesystem::path& file, bool truncate);

/// Deletes `file`. Returns 0, or -1 with errno set.
int remove_file(const std::filesystem::path& file);

/// Which file a descriptor or a path names, and how long it is.
struct FileFacts {
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  bool regular = false;
  std::uintmax_t size = 0;  // 0 for anything that is not a regular file

  bool same_file(const FileFacts& other) const {
    return device == other.device && inode == other.inode;
  }
};

/// The facts of the open descriptor `fd`. Returns 0, or an errno value.
int facts_of_open(int fd, FileFacts& facts);

/// The facts of what `file` names now, following links. Returns 0, or an errno value (ENOENT
/// when it names nothing).
int facts_at(const std::filesystem::path& file, FileFacts& facts);

}  // namespace platform::log::detail
