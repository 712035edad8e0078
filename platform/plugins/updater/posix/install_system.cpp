#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/plugins/updater/install_system.hpp"

extern char** environ;

namespace platform::updater {

namespace {

mode_t file_mode(InstallerKind kind) {
  // An executable must be executable to be started; nothing else needs more than reading.
  return kind == InstallerKind::exe ? 0700 : 0600;
}

}  // namespace

namespace detail {

int create_unique_file(std::string& name, int suffix_length, InstallerKind kind) {
  const int fd = ::mkostemps(name.data(), suffix_length, O_CLOEXEC);
  if (fd >= 0 && ::fchmod(fd, file_mode(kind)) != 0) {
    ::close(fd);
    ::unlink(name.c_str());
    return -1;
  }
  return fd;
}

bool create_unique_directory(std::string& name) { return ::mkdtemp(name.data()) != nullptr; }

int create_new_file(const std::filesystem::path& path, InstallerKind kind) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode(kind));
}

std::expected<void, std::string> start_installer(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // glibc reports a failed exec here, not only a failed fork.
  const int rc = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    return std::unexpected("failed to start the installer: " + std::string(std::strerror(rc)));
  }
  return {};
}

void end_process() {
  // Handlers registered with at_quick_exit are the framework's clean-up; the exit event and
  // static destructors are skipped, since other threads still run.
  std::quick_exit(0);
}

}  // namespace detail

}  // namespace platform::updater
