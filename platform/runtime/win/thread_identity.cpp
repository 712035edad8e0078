#include "platform/runtime/thread_identity.hpp"

#include <windows.h>

#include <cstdlib>

namespace platform::runtime::detail {

namespace {

// Static initialisation runs on the main thread, before any other thread exists.
const DWORD main_thread_id = ::GetCurrentThreadId();

}  // namespace

bool on_main_thread() { return ::GetCurrentThreadId() == main_thread_id; }

// A new thread carries no name on Windows.
std::string main_thread_name() { return {}; }

void fail_fast() noexcept {
  ::RaiseFailFastException(nullptr, nullptr, 0);
  // Not reached; keeps the promise should the call ever return.
  std::abort();
}

}  // namespace platform::runtime::detail
