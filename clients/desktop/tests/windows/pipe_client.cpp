// A companion client of the program's pipe, for the end-to-end tests under Wine (a Linux
// process cannot open a Windows named pipe):
//
//   pipe_client.exe [--connections K] [--send LINE] [--lines N] [--hold-ms MS]
//
// Opens K connections one right after the other (a busy pipe is waited for with WaitNamedPipeW),
// writes LINE and a line feed on each when given, reads N lines from each and prints them, then
// keeps the connections open for MS milliseconds. Prints "waited K" on standard error when it
// had to wait; exits 1 when a connection fails.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\tw-lensdeck-vantor.sock";

HANDLE open_pipe(int& waits) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    HANDLE pipe =
        ::CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (::GetLastError() != ERROR_PIPE_BUSY) {
      std::fprintf(stderr, "cannot open the pipe: error %lu\n", ::GetLastError());
      return INVALID_HANDLE_VALUE;
    }
    ++waits;
    ::WaitNamedPipeW(kPipe, 20000);
  }
  return INVALID_HANDLE_VALUE;
}

bool read_lines(HANDLE pipe, int lines, std::string& out) {
  char c;
  DWORD got = 0;
  while (lines > 0) {
    if (!::ReadFile(pipe, &c, 1, &got, nullptr) || got == 0) return false;
    out += c;
    if (c == '\n') --lines;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  int connections = 1;
  int lines = 0;
  int hold_ms = 0;
  std::string send;
  bool sending = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring flag = argv[i];
    if (flag == L"--connections") connections = std::wcstol(argv[i + 1], nullptr, 10);
    if (flag == L"--lines") lines = std::wcstol(argv[i + 1], nullptr, 10);
    if (flag == L"--hold-ms") hold_ms = std::wcstol(argv[i + 1], nullptr, 10);
    if (flag == L"--send") {
      sending = true;
      const int size =
          ::WideCharToMultiByte(CP_UTF8, 0, argv[i + 1], -1, nullptr, 0, nullptr, nullptr);
      send.resize(static_cast<std::size_t>(size));
      ::WideCharToMultiByte(CP_UTF8, 0, argv[i + 1], -1, send.data(), size, nullptr, nullptr);
      send.resize(send.size() - 1);
      send += '\n';
    }
  }
  int waits = 0;
  std::vector<HANDLE> open;
  for (int k = 0; k < connections; ++k) {
    HANDLE pipe = open_pipe(waits);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    open.push_back(pipe);
  }
  std::string out;
  for (HANDLE pipe : open) {
    DWORD written = 0;
    if (sending &&
        !::WriteFile(pipe, send.data(), static_cast<DWORD>(send.size()), &written, nullptr)) {
      std::fprintf(stderr, "cannot write: error %lu\n", ::GetLastError());
      return 1;
    }
    if (!read_lines(pipe, lines, out)) {
      std::fprintf(stderr, "the pipe ended early after %zu bytes\n", out.size());
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 1;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (waits > 0) std::fprintf(stderr, "waited %d\n", waits);
  ::Sleep(static_cast<DWORD>(hold_ms));
  for (HANDLE pipe : open) ::CloseHandle(pipe);
  return 0;
}
