/*
 * Builds a hash-and-displace table over a key set. build_perfect_hash rejects duplicates, then
 * hands each seed of a fixed sequence to try_seed until one works. try_seed hashes every key once
 * and groups the keys into buckets of about kKeysPerBucket. Taking the largest bucket first, it
 * searches displacement pairs (d1, d2) until every key of the bucket lands on a free and distinct
 * slot. The seed, the displacement of each bucket and the slot-to-input-index map make up the
 * result that AssetTable reads.
 */
#include "clients/desktop/codegen/asset_gen/perfect_hash_builder.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_set>

#include "platform/webapp/assets/asset_hash.hpp"

namespace lensdeck::codegen {
namespace {

using platform::webapp::AssetDisplacement;
using platform::webapp::displaced_slot;
using platform::webapp::slot_hash;
using platform::webapp::SlotHash;

constexpr std::size_t kKeysPerBucket = 5;
constexpr int kSeedAttempts = 64;
constexpr std::size_t kFree = static_cast<std::size_t>(-1);

std::optional<PerfectHash> try_seed(std::span<std::string_view const> keys, std::uint64_t seed) {
  std::size_t const n = keys.size();
  // This is the ceiling of n / 5: for example, 12 keys give (12 + 4) / 5 = 3 buckets. n is at
  // least 1 here, because the caller returns early on an empty set.
  std::size_t const bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<SlotHash> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t k = 0; k < n; ++k) {
    hashes[k] = slot_hash(seed, keys[k]);
    buckets[platform::webapp::bucket_of(hashes[k], bucket_count)].push_back(k);
  }
  // The largest buckets are placed first, while most slots are still free.
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  PerfectHash out;
  out.seed = seed;
  out.displacements.assign(bucket_count, AssetDisplacement{0, 0});
  out.slots.assign(n, kFree);
  std::vector<std::uint64_t> tried(n, 0);  // generation in which a slot was tentatively taken
  std::uint64_t generation = 0;
  std::vector<std::size_t> placed;
  for (std::size_t b : order) {
    std::vector<std::size_t> const& bucket = buckets[b];
    // Buckets are sorted by descending size, so the first empty one means every bucket after it is
    // empty too. Those buckets keep the displacement {0, 0}.
    if (bucket.empty()) break;
    bool found = false;
    // Pairs are tried in d1-major order over n × n choices, and the first pair that fits wins,
    // which keeps the result deterministic for a given seed.
    for (std::uint32_t d1 = 0; d1 < n && !found; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !found; ++d2) {
        // Bumping the generation voids every earlier mark in `tried` without clearing the vector.
        // `tried[slot] == generation` therefore only catches two keys of this bucket colliding
        // within this one attempt.
        ++generation;
        placed.clear();
        bool fits = true;
        for (std::size_t k : bucket) {
          std::size_t const slot = displaced_slot(hashes[k], d1, d2, n);
          if (out.slots[slot] != kFree || tried[slot] == generation) {
            fits = false;
            break;
          }
          tried[slot] = generation;
          placed.push_back(slot);
        }
        if (!fits) continue;
        // placed[i] belongs to bucket[i] because both were filled in bucket order. Slots are
        // written only once the whole bucket fits, so a failed attempt leaves out.slots untouched.
        for (std::size_t i = 0; i < bucket.size(); ++i) out.slots[placed[i]] = bucket[i];
        out.displacements[b] = AssetDisplacement{d1, d2};
        found = true;
      }
    }
    // One bucket that fits under no pair abandons the whole seed.
    if (!found) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(std::span<std::string_view const> keys) {
  // An empty set gives a default PerfectHash: seed 0, no displacements and no slots.
  if (keys.empty()) return PerfectHash{};
  std::unordered_set<std::string_view> unique(keys.begin(), keys.end());
  // Equal keys hash alike under every seed and could never take two different slots, so a
  // duplicate fails here instead of wasting every seed attempt.
  if (unique.size() != keys.size()) return std::nullopt;
  std::uint64_t seed = 0x6c656e736465636bull;
  for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
    if (auto table = try_seed(keys, seed)) return table;
    // Each seed is derived from the previous one, so the sequence, and with it the chosen table,
    // is the same on every run.
    seed = platform::webapp::hash_bytes(seed, "next seed");
  }
  return std::nullopt;
}

}  // namespace lensdeck::codegen
