#include "clients/desktop/src/lib/update.hpp"

namespace lensdeck {

boost::asio::awaitable<void> check_for_update(platform::webapp::App app) {
  // NOT YET BUILT: the updater plug-in does not exist yet, so the task ends at once.
  (void)app;
  co_return;
}

}  // namespace lensdeck
