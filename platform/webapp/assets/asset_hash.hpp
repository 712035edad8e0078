#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::webapp {

/** Seeded 64-bit hash of a byte string.

    The asset table generator and the run-time lookup both call this function: a table is only
    valid for the function that built it, so any change here must come with a regenerated
    table (the build regenerates it whenever the generator is rebuilt). Not a cryptographic
    hash; keys that collide are resolved by the full comparison that follows every lookup.
*/
inline std::uint64_t hash_bytes(std::uint64_t seed, std::string_view bytes) noexcept {
  constexpr std::uint64_t k1 = 0x9e3779b97f4a7c15ull;
  constexpr std::uint64_t k2 = 0xbf58476d1ce4e5b9ull;
  constexpr std::uint64_t k3 = 0x94d049bb133111ebull;
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
  std::size_t n = bytes.size();
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(n) * k1);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * k2;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < n; ++i) tail |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  h = (h ^ tail ^ (static_cast<std::uint64_t>(n) << 56)) * k2;
  // splitmix64 finaliser: every input bit reaches every output bit.
  h ^= h >> 30;
  h *= k2;
  h ^= h >> 27;
  h *= k3;
  h ^= h >> 31;
  return h;
}

/// The three values that place a key in a hash-and-displace table, drawn from one hash.
struct SlotHash {
  std::uint32_t bucket;  ///< selects the key's displacement pair (`bucket_of`)
  std::uint32_t f1;      ///< multiplied by the pair's first value
  std::uint32_t f2;      ///< added to the pair's second value
};

inline SlotHash slot_hash(std::uint64_t seed, std::string_view key) noexcept {
  std::uint64_t const h = hash_bytes(seed, key);
  // A second finaliser round over the same hash supplies the third value without touching the
  // key's bytes again.
  std::uint64_t g = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
  g ^= g >> 33;
  return {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
          static_cast<std::uint32_t>(g)};
}

/// Bucket of a key in a table of `count` buckets: a multiply and a shift instead of a division.
inline std::size_t bucket_of(SlotHash const& h, std::size_t count) noexcept {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(h.bucket) * count) >> 32);
}

/// Slot of a key whose bucket holds the displacement pair (d1, d2), in a table of `size` slots
/// (at most 2^32). The sum wraps at 32 bits, so consecutive values of `d2` visit every slot.
inline std::size_t displaced_slot(SlotHash const& h, std::uint32_t d1, std::uint32_t d2,
                                  std::size_t size) noexcept {
  std::uint32_t const v = h.f1 * d1 + h.f2 + d2;
  return v % static_cast<std::uint32_t>(size);
}

}  // namespace platform::webapp
