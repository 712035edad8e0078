#include "clients/desktop/src/lib/update.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/plugins/updater/updater.hpp"

namespace lensdeck {

namespace {

// One call for the whole line, continued only when the system takes part of it, so that the
// lines of different tasks never interleave.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard stream
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

boost::asio::awaitable<void> check_for_update(platform::webapp::App app) {
  auto updater = platform::updater::updater_for(app);
  if (!updater) {
    write_line(STDOUT_FILENO, "updater not properly configured\n");
    co_return;
  }

  // Each awaited operation is named first: g++ 12 destroys temporaries of a `co_await`
  // expression twice.
  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) {
    write_line(STDERR_FILENO,
               "failed to request lensdeck update: " + checked.error().message + "\n");
    co_return;
  }
  if (!*checked) {
    write_line(STDOUT_FILENO, "lensdeck update not found\n");
    co_return;
  }

  auto installing = updater->download_and_install(
      std::move(**checked), [](std::size_t, std::optional<std::uint64_t>) {},
      [] { write_line(STDOUT_FILENO, "lensdeck update installed\n"); });
  auto installed = co_await std::move(installing);
  if (!installed) {
    write_line(STDERR_FILENO, "failed to apply update: " + installed.error().message + "\n");
  }
}

}  // namespace lensdeck
