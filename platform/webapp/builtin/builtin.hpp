#pragma once

#include <memory>
#include <vector>

#include "platform/webapp/context.hpp"
#include "platform/webapp/plugin.hpp"

namespace platform::webapp::builtin {

/// The plug-ins every application carries, ahead of the registered ones: "app", "event",
/// "path" (for the application `context` names), "window", "webview", and "menu", "image" and
/// "resources", which this shell does not provide.
std::vector<std::unique_ptr<Plugin>> make_builtin_plugins(const Context& context);

}  // namespace platform::webapp::builtin
