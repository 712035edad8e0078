#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::webapp {

/// One file of the distribution folder: its key ("/" + relative path) and its bytes as stored.
struct AssetEntry {
  std::string_view key;
  unsigned char const* data;
  std::size_t size;
  /// The MIME type of the answer to a request of the key itself (`mime_type` of the bytes and
  /// the key without its "/"), worked out when the table is generated. Empty when such a
  /// request is not answered by this entry as it stands: the key holds "%", "\\" or a byte
  /// above 0x7F, which the lookup decodes or separates first.
  std::string_view mime = {};
};

/** Hashes of one HTML page's inline scripts and styles, as policy sources "'sha256-...'".

    The first `script_count` elements of `hashes` are script hashes, the rest style hashes;
    each group keeps the page's document order.
*/
struct PageHashes {
  std::string_view key;
  std::span<std::string_view const> hashes;
  std::size_t script_count;

  std::span<std::string_view const> script_hashes() const noexcept {
    return hashes.first(script_count);
  }
  std::span<std::string_view const> style_hashes() const noexcept {
    return hashes.subspan(script_count);
  }
};

/// Displacement pair of one bucket of the perfect-hash table.
struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

/** The embedded asset table: constant data generated at build time from a distribution folder.

    `entries` is a minimal perfect-hash table (hash and displace): every key hashes to exactly
    one slot, so a lookup costs one hash of the key and one full comparison. All members refer
    to constant data with static storage duration; the table is read-only and safe to share
    between threads without a lock.
*/
struct AssetTable {
  /// Seed of the key hash the generator settled on.
  std::uint64_t seed = 0;
  /// One pair per bucket, indexed by `bucket_of` (asset_hash.hpp).
  std::span<AssetDisplacement const> displacements;
  /// The entries, each in the slot its key hashes to.
  std::span<AssetEntry const> entries;
  /// Length of the longest key; a longer key is rejected before it is hashed.
  std::size_t max_key_size = 0;
  /// "'sha256-" + base64(SHA-256(bytes)) + "'" of every key ending in ".js", sorted by key
  /// without regard to ASCII case.
  std::span<std::string_view const> global_script_hashes;
  /// One element per key ending in ".html", sorted by key (bytewise).
  std::span<PageHashes const> page_hashes;

  /// Returns the entry whose key equals `key` (length and bytes), or nullptr.
  AssetEntry const* find(std::string_view key) const noexcept;

  /// Returns the inline hashes of the page `key`, or nullptr when the page has none recorded.
  PageHashes const* page(std::string_view key) const noexcept;
};

}  // namespace platform::webapp
