/*
 * Looks up embedded assets: find hashes the key with the table's seed, takes its bucket's
 * displacement pair to reach the single slot the key could occupy, then confirms by length and
 * bytes; page binary-searches the key-sorted page list.
 */
#include "platform/webapp/assets/asset_table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/webapp/assets/asset_hash.hpp"

namespace platform::webapp {
namespace {

// Keys are mostly short: two overlapping loads compare 8 to 16 bytes without a call.
bool same_bytes(char const* a, char const* b, std::size_t n) noexcept {
  if (n < 8 || n > 16) return std::memcmp(a, b, n) == 0;
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&b0, b, 8);
  // The tail load overlaps the head load when n < 16: for n = 12 it covers bytes 4 to 11, so every
  // byte is checked once or twice.
  std::memcpy(&a1, a + n - 8, 8);
  std::memcpy(&b1, b + n - 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

}  // namespace

AssetEntry const* AssetTable::find(std::string_view key) const noexcept {
  // An empty table, as AssetTable{} is, answers nullptr before any span is indexed.
  if (entries.empty() || displacements.empty() || key.size() > max_key_size) return nullptr;
  SlotHash const h = slot_hash(seed, key);
  AssetDisplacement const& d = displacements[bucket_of(h, displacements.size())];
  AssetEntry const& entry = entries[displaced_slot(h, d.d1, d.d2, entries.size())];
  return entry.key.size() == key.size() && same_bytes(entry.key.data(), key.data(), key.size())
             ? &entry
             : nullptr;
}

PageHashes const* AssetTable::page(std::string_view key) const noexcept {
  // Relies on page_hashes being sorted bytewise by key, the same order as this comparison.
  auto const it =
      std::lower_bound(page_hashes.begin(), page_hashes.end(), key,
                       [](PageHashes const& page, std::string_view k) { return page.key < k; });
  return it != page_hashes.end() && it->key == key ? &*it : nullptr;
}

}  // namespace platform::webapp
