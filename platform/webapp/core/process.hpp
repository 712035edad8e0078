#pragma once

#include <string>
#include <vector>

namespace platform::webapp::detail {

/// Ends the process with `code`. C streams are flushed, static destructors do not run: worker
/// threads of the runtime may still be running and must never meet a destroyed static.
[[noreturn]] void end_process(int code);

/// Starts this program again with `args` (program path first; the current command line when
/// empty), inheriting the environment and standard streams, then ends this process with 0. A
/// refused start is a fatal stop.
[[noreturn]] void restart_process(const std::vector<std::string>& args);

}  // namespace platform::webapp::detail
