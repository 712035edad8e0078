#include "platform/runtime/thread_identity.hpp"

#include <windows.h>

namespace platform::runtime::detail {

namespace {

// Static initialisation runs on the main thread, before any other thread exists.
const DWORD main_thread_id = ::GetCurrentThreadId();

}  // namespace

bool on_main_thread() { return ::GetCurrentThreadId() == main_thread_id; }

// A new thread carries no name on Windows.
std::string main_thread_name() { return {}; }

}  // namespace platform::runtime::detail
