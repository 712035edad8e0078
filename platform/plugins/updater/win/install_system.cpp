#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <random>
#include <string>

#include "platform/plugins/updater/install_system.hpp"
#include "platform/runtime/win/text.hpp"

namespace platform::updater {

namespace {

constexpr std::string_view kUniqueMark = "XXXXXX";

// Fills the "XXXXXX" before the last `suffix_length` characters of `name` with a fresh text
// and returns false when there is no such mark.
bool fill_unique(std::string& name, std::size_t suffix_length) {
  if (name.size() < kUniqueMark.size() + suffix_length) return false;
  const std::size_t at = name.size() - suffix_length - kUniqueMark.size();
  if (std::string_view(name).substr(at, kUniqueMark.size()) != kUniqueMark) return false;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}() ^ ::GetTickCount64() ^
                                      ::GetCurrentProcessId()};
  for (std::size_t i = 0; i < kUniqueMark.size(); ++i) {
    name[at + i] = kAlphabet[random() % (sizeof kAlphabet - 1)];
  }
  return true;
}

// msiexec splits its command line by its own rules, not the C runtime's: a property comes as
// NAME="value" with "" for a quote inside (install_command writes LAUNCHAPPARGS so), and a
// backslash before a quote means nothing to it. Only an argument with a blank and no quote (a
// package's path) is put in quotes.
std::wstring msiexec_argument(const std::wstring& argument) {
  if (argument.find(L'"') == std::wstring::npos &&
      argument.find_first_of(L" \t") != std::wstring::npos) {
    return L'"' + argument + L'"';
  }
  return argument;
}

}  // namespace

namespace detail {

int create_new_file(const std::filesystem::path& path, InstallerKind) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

int create_unique_file(std::string& name, int suffix_length, InstallerKind kind) {
  const std::string pattern = name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = pattern;
    if (!fill_unique(name, static_cast<std::size_t>(suffix_length))) {
      errno = EINVAL;
      return -1;
    }
    const int fd = create_new_file(std::filesystem::u8path(name), kind);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool create_unique_directory(std::string& name) {
  const std::string pattern = name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = pattern;
    if (!fill_unique(name, 0)) {
      errno = EINVAL;
      return false;
    }
    if (::CreateDirectoryW(runtime::win::widen(name).c_str(), nullptr)) return true;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      errno = EACCES;
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

// The system shell's "open" action, shown normally, not waited for.
std::expected<void, std::string> start_installer(const std::vector<std::string>& command) {
  const std::wstring file = runtime::win::widen(command[0]);
  const bool msiexec =
      ::_wcsicmp(std::filesystem::path(file).filename().c_str(), L"msiexec.exe") == 0;
  std::wstring parameters;
  for (std::size_t i = 1; i < command.size(); ++i) {
    if (i > 1) parameters += L' ';
    const std::wstring argument = runtime::win::widen(command[i]);
    parameters += msiexec ? msiexec_argument(argument) : runtime::win::quote_argument(argument);
  }
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", file.c_str(),
                      parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors.
  if (result <= 32) {
    // Some of the system's texts name the file as "%1" ("Bad EXE format for %1.").
    std::string reason = runtime::win::error_text(::GetLastError());
    for (std::size_t at = 0; (at = reason.find("%1", at)) != std::string::npos;
         at += command[0].size()) {
      reason.replace(at, 2, command[0]);
    }
    return std::unexpected("failed to start the installer: " + reason);
  }
  return {};
}

void end_process() {
  // The exit event and static destructors are skipped, since other threads still run. This C
  // runtime has no quick_exit, and nothing registers at_quick_exit handlers.
  std::_Exit(0);
}

}  // namespace detail

}  // namespace platform::updater
