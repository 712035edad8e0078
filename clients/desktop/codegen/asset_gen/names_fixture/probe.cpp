// Writes every key of the table with the size of its entry, one "size key" line each, and
// fails when a key does not find its own entry.

#include <cstdio>

#include "platform/webapp/assets/generated_asset_table.hpp"

int main() {
  auto const& table = platform::webapp::generated_asset_table();
  for (auto const& entry : table.entries) {
    if (table.find(entry.key) != &entry) return 1;
    std::printf("%zu %.*s\n", entry.size, static_cast<int>(entry.key.size()), entry.key.data());
  }
  return 0;
}
