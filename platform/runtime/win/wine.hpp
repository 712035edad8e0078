#pragma once

// Whether this Windows program runs under Wine: for tests, which say so when they skip what
// Wine does not do as Windows does.

#include <windows.h>

namespace platform::runtime::win {

inline bool under_wine() noexcept {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace platform::runtime::win
