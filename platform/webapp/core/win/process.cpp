#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/runtime/fatal.hpp"
#include "platform/runtime/win/text.hpp"
#include "platform/webapp/app.hpp"
#include "platform/webapp/core/process.hpp"

namespace platform::webapp {

// Arguments come from the wide command line: the narrow one of main() is in the system's
// code page and loses every character outside it.
std::vector<std::string> process_command_line() { return runtime::win::command_line(); }

namespace detail {

// This C runtime has no quick_exit; nothing registers at_quick_exit handlers, so _Exit ends the
// process the same way: streams flushed here, no static destructor run.
void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void restart_process(const std::vector<std::string>& args) {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (n < module.size()) {
      module.resize(n);
      break;
    }
    module.resize(module.size() * 2);
  }
  std::wstring command;
  if (args.empty()) {
    command = ::GetCommandLineW();
  } else {
    for (const auto& arg : args) {
      if (!command.empty()) command += L' ';
      command += runtime::win::quote_argument(runtime::win::widen(arg));
    }
  }
  std::fflush(nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(module.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
    runtime::fatal_stop("failed to restart the application",
                        runtime::win::error_text(::GetLastError()));
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  end_process(0);
}

}  // namespace detail
}  // namespace platform::webapp
