#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/webapp/assets/asset_table.hpp"

namespace lensdeck::codegen {

/// A minimal perfect hash over a key set, in the form `platform::webapp::AssetTable` reads.
struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<platform::webapp::AssetDisplacement> displacements;
  /// `slots[s]` is the index, in the input, of the key that hashes to slot `s`.
  std::vector<std::size_t> slots;
};

/** Builds a hash-and-displace table over `keys` (about five keys per bucket).

    Deterministic: the same keys give the same table. Tries a fixed sequence of seeds.
    @return the table, or nothing when `keys` holds a duplicate (or, beyond any practical
    chance, when no seed of the sequence works).
*/
std::optional<PerfectHash> build_perfect_hash(std::span<std::string_view const> keys);

}  // namespace lensdeck::codegen
