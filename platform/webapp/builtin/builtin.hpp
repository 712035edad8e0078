#pragma once

#include <memory>
#include <vector>

#include "platform/webapp/plugin.hpp"

namespace platform::webapp::builtin {

/// The plug-ins every application carries, ahead of the registered ones: "app", "event",
/// "window", "webview", and "menu", "image" and "resources", which this shell does not provide.
std::vector<std::unique_ptr<Plugin>> make_builtin_plugins();

}  // namespace platform::webapp::builtin
