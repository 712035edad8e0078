// The module linked into the program.

#include "platform/plugins/updater/net.hpp"

namespace platform::updater {

std::expected<const lensdeck_updater_net*, std::string> net_module() {
  return lensdeck_updater_net_table();
}

}  // namespace platform::updater
