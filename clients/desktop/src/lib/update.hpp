#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/webapp/app.hpp"

namespace lensdeck {

/** The update task of an embedded start: checks the release feed, then downloads, verifies and
    installs a newer release.

    Reports each outcome as one whole status line, written with one call: "updater not properly
    configured", "lensdeck update not found" and "lensdeck update installed" (once the verified
    installer has been started, right before the process ends) on standard output; "failed to
    request lensdeck update: " or "failed to apply update: " with the error on standard error,
    the latter also when the installer cannot be started. Suspends while it waits for the
    network, without an overall time limit. An install ends the process with status 0 on the
    worker that runs this task, whether or not its installer started. Touches no state of the
    shell and never retries.
*/
boost::asio::awaitable<void> check_for_update(platform::webapp::App app);

}  // namespace lensdeck
