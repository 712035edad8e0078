/*
 * Windows forms of the two system calls. spawn_detached builds one quoted command line and starts
 * it with no console window; open_with_system hands the target to the shell's "open" action.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/plugins/opener/opener.hpp"
#include "platform/runtime/win/text.hpp"

namespace platform::opener {

// Started without a console window of its own, with no handle inherited; not waited for.
std::expected<void, std::string> spawn_detached(std::span<const std::string> argv) {
  if (argv.empty()) return std::unexpected("no program to start");
  std::wstring command;
  for (const auto& arg : argv) {
    if (!command.empty()) command += L' ';
    // Each argument is quoted on its own, so the child's command-line parsing gets back the same
    // argv.
    command += runtime::win::quote_argument(runtime::win::widen(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // With no application name, the program is taken from the first token of the command line.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &started)) {
    return std::unexpected("cannot start " + argv[0] + ": " +
                           runtime::win::error_text(::GetLastError()));
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

std::expected<void, std::string> open_with_system(std::string_view target) {
  const std::wstring wide = runtime::win::widen(target);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors.
  if (result <= 32) {
    return std::unexpected("cannot open " + std::string(target) + ": " +
                           runtime::win::error_text(::GetLastError()));
  }
  return {};
}

}  // namespace platform::opener
