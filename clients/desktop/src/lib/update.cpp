#include "clients/desktop/src/lib/update.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clients/desktop/src/lib/status_line.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace lensdeck {

boost::asio::awaitable<void> check_for_update(platform::webapp::App app) {
  auto updater = platform::updater::updater_for(app);
  if (!updater) {
    print_stdout("updater not properly configured\n");
    co_return;
  }

  // Each awaited operation is named first: g++ 12 destroys temporaries of a `co_await`
  // expression twice.
  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) {
    print_stderr("failed to request lensdeck update: " + checked.error().message + "\n");
    co_return;
  }
  if (!*checked) {
    print_stdout("lensdeck update not found\n");
    co_return;
  }

  // "installed" is said only once the verified installer has been started, right before the
  // process ends: a download that fails its verification was never installed.
  auto report_start = [](const std::expected<void, platform::updater::Error>& started) {
    if (started) {
      print_stdout("lensdeck update installed\n");
    } else {
      print_stderr("failed to apply update: " + started.error().message + "\n");
    }
  };
  auto installing = updater->download_and_install(
      std::move(**checked), [](std::size_t, std::optional<std::uint64_t>) {}, [] {}, report_start);
  auto installed = co_await std::move(installing);
  if (!installed) {
    print_stderr("failed to apply update: " + installed.error().message + "\n");
  }
}

}  // namespace lensdeck
