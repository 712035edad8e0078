#pragma once

// What the fatal stop needs from the system: to name a thread, and to end the process.

#include <string>

namespace platform::runtime::detail {

/// True on the process's main thread.
bool on_main_thread();

/// The name the main thread carries; a thread nobody named inherits it (or the name of whichever
/// thread created it), so a match means the thread was never given a name of its own. Empty
/// where threads inherit no name.
std::string main_thread_name();

/// Ends the process at once through the system's fail-fast: no exit handlers, no unwinding, no
/// exit status of the program's own (POSIX: SIGABRT; Windows: a fail-fast exception that no
/// handler of the process can catch).
[[noreturn]] void fail_fast() noexcept;

}  // namespace platform::runtime::detail
