#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <windows.h>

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

}  // namespace detail
}  // namespace platform::log
