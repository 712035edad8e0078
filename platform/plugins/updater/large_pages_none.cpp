// Systems without a hint for large pages.

#include "platform/plugins/updater/large_pages.hpp"

namespace platform::updater {

void prefer_large_pages(void*, std::size_t) {}

}  // namespace platform::updater
