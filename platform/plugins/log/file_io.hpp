#pragma once

// The few file calls of the capped log file that differ per system.

#include <filesystem>

namespace platform::log::detail {

/// Opens `file` for appending in binary mode, created when missing, emptied when `truncate`;
/// not inherited by child processes. Returns the descriptor, or -1 with errno set.
int open_append(const std::filesystem::path& file, bool truncate);

/// Deletes `file`. Returns 0, or -1 with errno set.
int remove_file(const std::filesystem::path& file);

}  // namespace platform::log::detail
