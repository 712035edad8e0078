#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/plugins/log/file_io.hpp"
#include "platform/plugins/log/log.hpp"

namespace platform::log {

// The known folder for the user's local application data (FOLDERID_LocalAppData).
std::filesystem::path local_app_data_dir() {
  wchar_t* folder = nullptr;
  std::filesystem::path path;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
    path = folder;
  }
  ::CoTaskMemFree(folder);
  return path;
}

namespace detail {

// Binary mode: a line ends in "\n" alone, never "\r\n".
int open_append(const std::filesystem::path& file, bool truncate) {
  return ::_wopen(
      file.c_str(),
      _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0),
      _S_IREAD | _S_IWRITE);
}

int remove_file(const std::filesystem::path& file) { return ::_wunlink(file.c_str()); }

namespace {

// A file's identity on Windows is its volume's serial number and its file index; the C
// runtime's stat reports no inode.
int facts_of_handle(HANDLE handle, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return EIO;
  facts.device = info.dwVolumeSerialNumber;
  facts.inode = (static_cast<std::uintmax_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  facts.size = facts.regular
                   ? (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow
                   : 0;
  return 0;
}

}  // namespace

int facts_of_open(int fd, FileFacts& facts) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  return facts_of_handle(handle, facts);
}

int facts_at(const std::filesystem::path& file, FileFacts& facts) {
  // Reading attributes only, sharing everything: another process's open file stays usable.
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  }
  const int result = facts_of_handle(handle, facts);
  ::CloseHandle(handle);
  return result;
}

}  // namespace detail
}  // namespace platform::log
