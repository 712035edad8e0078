/*
 * Tests build_perfect_hash by wiring its result into an AssetTable the way generated code would.
 * Each entry's size field stores the key's index in the input, so a lookup can be checked against
 * the key's position. The tests cover single, tiny, tricky and large key sets, check that slots
 * form a permutation and that near-miss keys are not found, and check determinism, the empty set
 * and duplicate rejection.
 */
#include "clients/desktop/codegen/asset_gen/perfect_hash_builder.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lensdeck::codegen {
namespace {

using platform::webapp::AssetEntry;
using platform::webapp::AssetTable;

// The table the generated code would define, built in memory over `keys`.
struct BuiltTable {
  std::vector<std::string> keys;
  PerfectHash hash;
  std::vector<AssetEntry> entries;
  AssetTable table;

  explicit BuiltTable(std::vector<std::string> k) : keys(std::move(k)) {
    std::vector<std::string_view> views(keys.begin(), keys.end());
    auto built = build_perfect_hash(views);
    // When the build fails, entries stay empty and the table stays default, so the size assertion
    // in the test fails instead of the constructor crashing.
    if (!built) return;
    hash = std::move(*built);
    std::size_t max_key = 0;
    // Entries are laid out in slot order: the entry at position s holds key slots[s], and its size
    // field is that key's input index, which the test compares against i.
    for (std::size_t slot : hash.slots) {
      entries.push_back(AssetEntry{keys[slot], nullptr, slot});
      // max_key_size is the longest key: for {"/a", "/b"} it is 2.
      max_key = std::max(max_key, keys[slot].size());
    }
    table = AssetTable{.seed = hash.seed,
                       .displacements = hash.displacements,
                       .entries = entries,
                       .max_key_size = max_key,
                       .global_script_hashes = {},
                       .page_hashes = {}};
  }
};

// The set totals 1590 keys: 3 fixed keys, 287 × 2 chunk keys, and 1013 icons, because 84 of the
// 1097 values from 0 to 1096 have i % 13 == 5 and are skipped.
std::vector<std::string> shipped_shape_keys() {
  std::vector<std::string> keys = {"/index.html", "/favicon.svg", "/bg.webp"};
  for (int i = 0; i < 287; ++i) {
    // The i * 7919 % 100000 part makes the keys differ in more than a running counter.
    keys.push_back("/assets/chunk" + std::to_string(i) + "-" + std::to_string(i * 7919 % 100000) +
                   "ab.js");
    // Each ".map" key extends the key just before it, so the set holds many prefix pairs.
    keys.push_back(keys.back() + ".map");
  }
  for (int i = 0; i <= 1096; ++i) {
    if (i % 13 != 5) keys.push_back("/icons/" + std::to_string(i) + ".svg");
  }
  return keys;
}

TEST(PerfectHashBuilder, EveryKeyFindsItselfAndOnlyItself) {
  // The third set mixes the empty key, near-identical spellings and a two-character key with an
  // embedded NUL, which only compares correctly if keys are handled by length.
  std::vector<std::vector<std::string>> const sets = {
      {"/index.html"},
      {"/a", "/b"},
      {"", "/", "//", "/index.html", "/index.htm", "/Index.html", std::string("/\0", 2)},
      shipped_shape_keys(),
  };
  for (auto const& keys : sets) {
    BuiltTable const built(keys);
    ASSERT_EQ(built.entries.size(), keys.size());
    std::set<std::size_t> slots(built.hash.slots.begin(), built.hash.slots.end());
    EXPECT_EQ(slots.size(), keys.size()) << "the slots are a permutation of the keys";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      AssetEntry const* e = built.table.find(keys[i]);
      ASSERT_NE(e, nullptr) << keys[i];
      EXPECT_EQ(e->size, i) << keys[i];
      // Appending or prepending "~" gives a key that is in no set. It may hash to an occupied
      // slot, so find must compare the whole key to return null.
      EXPECT_EQ(built.table.find(keys[i] + "~"), nullptr);
      EXPECT_EQ(built.table.find("~" + keys[i]), nullptr);
    }
  }
}

TEST(PerfectHashBuilder, IsDeterministic) {
  BuiltTable const a(shipped_shape_keys());
  BuiltTable const b(shipped_shape_keys());
  EXPECT_EQ(a.hash.seed, b.hash.seed);
  EXPECT_EQ(a.hash.slots, b.hash.slots);
  ASSERT_EQ(a.hash.displacements.size(), b.hash.displacements.size());
  for (std::size_t i = 0; i < a.hash.displacements.size(); ++i) {
    EXPECT_EQ(a.hash.displacements[i].d1, b.hash.displacements[i].d1);
    EXPECT_EQ(a.hash.displacements[i].d2, b.hash.displacements[i].d2);
  }
}

TEST(PerfectHashBuilder, EmptyAndDuplicateKeySets) {
  auto const empty = build_perfect_hash({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->slots.empty());
  // A default AssetTable has no entries, and find on it must return null even for the empty key.
  EXPECT_EQ(AssetTable{}.find(""), nullptr);

  std::vector<std::string_view> const duplicate = {"/a", "/b", "/a"};
  EXPECT_FALSE(build_perfect_hash(duplicate).has_value());
}

}  // namespace
}  // namespace lensdeck::codegen
