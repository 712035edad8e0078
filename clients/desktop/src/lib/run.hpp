#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lensdeck {

/// Starts the program: takes the first argument, registers the plug-ins, builds the generated
/// context on a thread with an 8 MiB stack, builds the application and runs its event loop.
/// Never returns.
[[noreturn]] void run();

/// The process's command line, program path first, each argument with every invalid UTF-8
/// sequence replaced by U+FFFD.
std::vector<std::string> process_arguments();

}  // namespace lensdeck
