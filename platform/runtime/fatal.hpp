#ifndef PLATFORM_RUNTIME_FATAL_HPP
#define PLATFORM_RUNTIME_FATAL_HPP

#include <string>
#include <string_view>

namespace platform::runtime {

/** Ends the process at once after reporting why.

    Writes one line to standard error, in a single write so that it cannot interleave with the
    output of other threads:

    @code
    thread '<name>' panicked: <message>: <error>
    @endcode

    where `<name>` is "main" on the main thread, the thread's own name where it was given one,
    and "<unnamed>" otherwise. With an empty `error` the line ends after `message`.

    Then calls `std::abort`: no exit handler, no static destructor and no stream flush runs.
    This is the one way a step that must succeed ends the program.
*/
[[noreturn]] void fatal_stop(std::string_view message, std::string_view error);

/** Returns the name under which `fatal_stop` reports the calling thread.

    "main" for the process's main thread; the name set with `pthread_setname_np` for a thread
    that was named; "<unnamed>" for a thread that still carries the name it inherited from the
    process.
*/
std::string current_thread_name();

}  // namespace platform::runtime

#endif
