#include <windows.h>

#include "clients/desktop/src/lib/status_line.hpp"

namespace lensdeck {

namespace {

// Straight to the standard handle: the C runtime's descriptors start in text mode, which would
// turn each "\n" into "\r\n".
void write_line(DWORD which, std::string_view line) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!line.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    line.remove_prefix(written);
  }
}

}  // namespace

void print_stdout(std::string_view line) { write_line(STD_OUTPUT_HANDLE, line); }
void print_stderr(std::string_view line) { write_line(STD_ERROR_HANDLE, line); }

}  // namespace lensdeck
