#pragma once

// A hint for large buffers that are filled once from start to end, such as a download.

#include <cstddef>

namespace platform::updater {

/** Asks the system to back the whole pages inside [`data`, `data` + `size`) with large pages
    where it can, so that filling them costs a few faults instead of one per page. Only a hint:
    it changes no content and fails silently. Call it before the memory is first written.
*/
void prefer_large_pages(void* data, std::size_t size);

}  // namespace platform::updater
