#pragma once

// The half of the updater's test support that differs per system: folders, the environment,
// child processes and the host's tools (posix/system.cpp, win/system.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugins/updater/testing/support.hpp"

namespace platform::updater::testing::detail {

/// Creates a fresh folder under the system's temporary folder; throws when it cannot.
std::filesystem::path make_temp_dir();

/// Sets (or, with nullopt, removes) a variable of this process's environment.
void set_env(const std::string& name, const std::optional<std::string>& value);

/// Runs a host tool to its end, as `run_process` runs a program.
Outcome run_host_tool(const std::vector<std::string>& argv);

/// Starts feed_server.py with `args` (host paths) and returns the server and the line it
/// printed first; throws when it does not print one in time.
std::int64_t start_feed_server(const std::vector<std::string>& args, std::string& first_line);

/// Ends a server of `start_feed_server`.
void stop_feed_server(std::int64_t server);

}  // namespace platform::updater::testing::detail
