// libFuzzer entry point over the lookup of the fixture table. Also linked into the unit tests,
// whose driver feeds it a fixed set of hostile paths under g++.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webapp/assets/asset_lookup.hpp"
#include "platform/webapp/assets/generated_asset_table.hpp"
#include "platform/webapp/assets/text.hpp"

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// An answer without a policy carries the bytes of one entry exactly.
bool is_entry(platform::webapp::AssetTable const& table, std::string_view bytes) {
  for (auto const& e : table.entries) {
    if (std::string_view(reinterpret_cast<char const*>(e.data), e.size) == bytes) return true;
  }
  return false;
}

bool valid_answer(platform::webapp::AssetTable const& table,
                  std::optional<platform::webapp::Asset> const& answer) {
  // The fixture holds "/index.html", so every path is answered.
  if (!answer || answer->mime.empty() || !is_ascii(answer->mime)) return false;
  if (!answer->csp) return is_entry(table, answer->body());
  return platform::webapp::to_utf8_lossy(answer->body()) == answer->body() &&
         is_ascii(*answer->csp) && answer->csp->find("script-src ") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static platform::webapp::CspMap const configured =
      platform::webapp::default_csp_map("https://reports.invalid/api/1/security/?sentry_key=0");
  std::string_view const path(reinterpret_cast<char const*>(data), size);
  auto const& table = platform::webapp::generated_asset_table();
  if (!valid_answer(table, platform::webapp::lookup_asset(table, configured, true, path))) {
    __builtin_trap();
  }
  return 0;
}
