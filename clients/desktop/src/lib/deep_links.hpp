#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "clients/desktop/src/lib/deep_link_target.hpp"
#include "platform/url/url.hpp"
#include "platform/webapp/app.hpp"

namespace lensdeck {

/// Starts one detached `deep_link_task` for the first link of `links` and drops the rest; does
/// nothing for an empty list. Returns as soon as the task is started.
void route_deep_links(const platform::webapp::App& app, std::vector<platform::url::Url> links);

/// Handler of "deep-link://new-url": the payload is a JSON array of URL strings. Anything else
/// is ignored and logged at warn level.
void on_new_url_event(const platform::webapp::App& app, std::string_view payload);

/// Classifies the link's serialization (no target counts as the empty route) and applies it.
boost::asio::awaitable<void> deep_link_task(platform::webapp::App app, platform::url::Url link);

/// Classifies text forwarded by a later start, exactly as received, and applies it.
boost::asio::awaitable<void> handle_pipe_command(platform::webapp::App app, std::string text);

/// Shows a route in the main window (opening it, or navigating the open one, without raising
/// it) or starts the embedded server when none runs. Never suspends; window failures, a main
/// window that disappears midway and an unreadable current URL end the action quietly.
void apply_deep_link(DeepLinkTarget target, const platform::webapp::App& app);

}  // namespace lensdeck
