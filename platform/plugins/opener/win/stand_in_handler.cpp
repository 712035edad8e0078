// A stand-in for the program that the system starts for an address: opener_test registers it
// as the handler of a scheme of its own, for the current user. Each start writes its arguments
// (after the program's own name) in UTF-8, NUL-separated, to a file of its own in the folder
// named by LENSDECK_FAKE_OPENER_DIR, renamed into place once complete.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/runtime/win/text.hpp"

int wmain() {
  const wchar_t* dir = _wgetenv(L"LENSDECK_FAKE_OPENER_DIR");
  if (dir == nullptr) return 2;
  const std::filesystem::path out =
      std::filesystem::path(dir) / (L"record." + std::to_wstring(::GetCurrentProcessId()));
  std::filesystem::path partial = out;
  partial += L".tmp";
  const auto args = platform::runtime::win::command_line();
  {
    std::ofstream record(partial, std::ios::binary);
    for (std::size_t i = 1; i < args.size(); ++i) record << args[i] << '\0';
    if (!record) return 1;
  }
  // Out of the inherited working folder first, which the test removes once the record is
  // there: a process's working folder cannot be deleted on Windows.
  ::SetCurrentDirectoryW(L"\\");
  std::error_code ec;
  std::filesystem::rename(partial, out, ec);
  return ec ? 1 : 0;
}
