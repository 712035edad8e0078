#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::webapp {

namespace detail {

// The 128-bit product of `a` and `b`, folded to 64 bits: one multiply that lets every bit of
// either input reach the middle bits of the result.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) noexcept {
  __extension__ using U128 = unsigned __int128;
  U128 const p = static_cast<U128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

inline std::uint64_t load64(unsigned char const* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint64_t load32(unsigned char const* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

}  // namespace detail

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
  std::size_t const n = bytes.size();
  std::uint64_t h = seed ^ k1;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Keys are mostly short: up to 16 bytes take two loads, which overlap when the key is
  // shorter, and no loop.
  if (n > 16) {
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) {
      h = detail::fold_multiply(detail::load64(p + i) ^ k2, detail::load64(p + i + 8) ^ h);
    }
    a = detail::load64(p + n - 16);
    b = detail::load64(p + n - 8);
  } else if (n >= 8) {
    a = detail::load64(p);
    b = detail::load64(p + n - 8);
  } else if (n >= 4) {
    a = detail::load32(p);
    b = detail::load32(p + n - 4);
  } else if (n > 0) {
    a = static_cast<std::uint64_t>(p[0]) << 16 | static_cast<std::uint64_t>(p[n / 2]) << 8 |
        p[n - 1];
  }
  h = detail::fold_multiply(a ^ k2 ^ n, b ^ h);
  return detail::fold_multiply(h ^ k3, h ^ k1 ^ n);
}

/// The three values that place a key in a hash-and-displace table, drawn from one hash.
struct SlotHash {
  std::uint32_t bucket;  ///< selects the key's displacement pair (`bucket_of`)
  std::uint32_t f1;      ///< multiplied by the pair's first value
  std::uint32_t f2;      ///< added to the pair's second value
};

inline SlotHash slot_hash(std::uint64_t seed, std::string_view key) noexcept {
  std::uint64_t const h = hash_bytes(seed, key);
  // The third value comes from the high half of a product of the hash, not from another pass
  // over the key's bytes.
  std::uint64_t const g = (h ^ (h >> 29)) * 0xff51afd7ed558ccdull;
  return {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
          static_cast<std::uint32_t>(g >> 32)};
}

/// Bucket of a key in a table of `count` buckets: a multiply and a shift instead of a division.
inline std::size_t bucket_of(SlotHash const& h, std::size_t count) noexcept {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(h.bucket) * count) >> 32);
}

/** Slot of a key whose bucket holds the displacement pair (d1, d2), in a table of `size` slots
    (at most 2^32).

    A multiply and a shift map the 32-bit value onto the slots instead of a division; as they
    take its high bits, `d2` enters through an odd multiplier (a Weyl sequence), so that
    consecutive values of `d2` spread over the whole table.
*/
inline std::size_t displaced_slot(SlotHash const& h, std::uint32_t d1, std::uint32_t d2,
                                  std::size_t size) noexcept {
  std::uint32_t const v = h.f1 * d1 + h.f2 + d2 * 0x9e3779b9u;
  return static_cast<std::size_t>((static_cast<std::uint64_t>(v) * size) >> 32);
}

}  // namespace platform::webapp
