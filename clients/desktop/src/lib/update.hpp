#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/webapp/app.hpp"

namespace lensdeck {

/// The update task of an embedded start: check the release feed, then download, verify and
/// install a newer release, reporting each outcome as one status line.
boost::asio::awaitable<void> check_for_update(platform::webapp::App app);

}  // namespace lensdeck
