// Transparent huge pages, which the kernel grants to regions marked with MADV_HUGEPAGE when it
// is configured for "madvise" (the usual setting) or "always".

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/plugins/updater/large_pages.hpp"

namespace platform::updater {

void prefer_large_pages(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + size) / page * page;
  if (end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace platform::updater
