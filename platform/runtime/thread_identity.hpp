#pragma once

// What the fatal stop needs to name a thread, per system.

#include <string>

namespace platform::runtime::detail {

/// True on the process's main thread.
bool on_main_thread();

/// The name the main thread carries; a thread nobody named inherits it (or the name of whichever
/// thread created it), so a match means the thread was never given a name of its own. Empty
/// where threads inherit no name.
std::string main_thread_name();

}  // namespace platform::runtime::detail
