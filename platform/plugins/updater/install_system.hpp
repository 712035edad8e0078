#pragma once

// The file and process calls of the installer start that differ per system.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/plugins/updater/install.hpp"

namespace platform::updater::detail {

/// Creates a new file from `name`, a path ending in "XXXXXX" followed by `suffix_length`
/// characters; the X's are replaced by a unique text. Opened for writing in binary mode, not
/// inherited, readable only by the user (an executable also runnable). Returns the descriptor,
/// or -1 with errno set.
int create_unique_file(std::string& name, int suffix_length, InstallerKind kind);

/// Creates a new directory from `name`, a path ending in "XXXXXX", as `create_unique_file`
/// does. Returns false with errno set when it cannot.
bool create_unique_directory(std::string& name);

/// Creates `path`, which must not exist, as `create_unique_file` opens its file.
int create_new_file(const std::filesystem::path& path, InstallerKind kind);

/// Starts `command` (not empty) without waiting for it. Returns the failure as
/// "failed to start the installer: <reason>".
std::expected<void, std::string> start_installer(const std::vector<std::string>& command);

/// Ends the process at once with status 0, without the exit event or static destructors.
[[noreturn]] void end_process();

}  // namespace platform::updater::detail
