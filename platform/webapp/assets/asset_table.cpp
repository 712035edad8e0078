#include "platform/webapp/assets/asset_table.hpp"

#include <algorithm>

#include "platform/webapp/assets/asset_hash.hpp"

namespace platform::webapp {

AssetEntry const* AssetTable::find(std::string_view key) const noexcept {
  if (entries.empty() || displacements.empty() || key.size() > max_key_size) return nullptr;
  SlotHash const h = slot_hash(seed, key);
  AssetDisplacement const& d = displacements[bucket_of(h, displacements.size())];
  AssetEntry const& entry = entries[displaced_slot(h, d.d1, d.d2, entries.size())];
  return entry.key == key ? &entry : nullptr;
}

PageHashes const* AssetTable::page(std::string_view key) const noexcept {
  auto const it =
      std::lower_bound(page_hashes.begin(), page_hashes.end(), key,
                       [](PageHashes const& page, std::string_view k) { return page.key < k; });
  return it != page_hashes.end() && it->key == key ? &*it : nullptr;
}

}  // namespace platform::webapp
