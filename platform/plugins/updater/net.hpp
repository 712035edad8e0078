#pragma once

// How the updater reaches its network and archive module (net_module.h). The build decides
// whether the module is a file loaded on first use or a part of the program.

#include <expected>
#include <string>

#include "platform/plugins/updater/net_module.h"

namespace platform::updater {

/** The module's table, loaded on the first call where the module is a file of its own: it is
    looked for in the folder of the running executable, and only there.

    Fails with a text that says the module cannot be used and why (not found, no entry point,
    another version); the next call tries again. Thread-safe.
*/
std::expected<const lensdeck_updater_net*, std::string> net_module();

}  // namespace platform::updater
