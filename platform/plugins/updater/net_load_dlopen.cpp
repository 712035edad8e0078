// The module as a file beside the executable, opened on first use.

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/plugins/updater/net.hpp"

namespace platform::updater {

namespace {

constexpr std::string_view kCannotLoad = "the updater's network module cannot be loaded: ";

}  // namespace

std::expected<const lensdeck_updater_net*, std::string> net_module() {
  static std::mutex mutex;
  static const lensdeck_updater_net* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;

  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(std::string(kCannotLoad) + "/proc/self/exe: " + ec.message());
  const auto path = executable.parent_path() / LENSDECK_UPDATER_NET_FILE;
  // Local: its libraries' symbols stay out of the program's lookup scope. Never closed, so
  // that the table stays valid for the life of the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(std::string(kCannotLoad) + (reason ? reason : path.string()));
  }
  using Entry = const lensdeck_updater_net* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, LENSDECK_UPDATER_NET_ENTRY));
  const lensdeck_updater_net* table = entry != nullptr ? entry() : nullptr;
  if (table == nullptr || table->abi != LENSDECK_UPDATER_NET_ABI) {
    ::dlclose(handle);
    return std::unexpected(std::string(kCannotLoad) + path.string() +
                           (table == nullptr ? " has no entry point" : " is of another version"));
  }
  loaded = table;
  return loaded;
}

}  // namespace platform::updater
