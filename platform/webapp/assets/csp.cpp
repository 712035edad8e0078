/*
 * Builds content security policies: default_csp_map fills an unordered map hashed by
 * SeededStringHash, whose seed process_hash_seed draws once per process, and to_policy_text writes
 * the map in its iteration order after sizing the output in one pass.
 */
#include "platform/webapp/assets/csp.hpp"

#include <sodium.h>

#include "platform/webapp/assets/asset_hash.hpp"

namespace platform::webapp {
namespace {

std::uint64_t draw_seed() noexcept {
  // sodium_init is idempotent and thread-safe; it fails only without a random source, and then
  // the directive order is merely fixed.
  if (sodium_init() < 0) return 0;
  std::uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  return seed;
}

std::size_t sources_length(CspSources const& s) noexcept {
  if (auto const* text = std::get_if<std::string>(&s.value)) return text->size();
  std::size_t n = 0;
  for (std::string const& source : std::get<std::vector<std::string>>(s.value)) {
    // One byte per source for the space written before it.
    n += source.size() + 1;
  }
  return n;
}

}  // namespace

std::uint64_t process_hash_seed() noexcept {
  // A function-local static is initialised once even under concurrent first calls, so every hash
  // in the process uses one seed and a map stays consistent.
  static std::uint64_t const seed = draw_seed();
  return seed;
}

std::size_t SeededStringHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(hash_bytes(process_hash_seed(), s));
}

std::string to_policy_text(CspMap const& map) {
  std::size_t length = 0;
  // An upper bound on the output: 3 covers "; " and the space before the sources, so the single
  // reserve avoids regrowth.
  for (auto const& [name, sources] : map) length += name.size() + 3 + sources_length(sources);
  std::string out;
  out.reserve(length);
  bool first = true;
  for (auto const& [name, sources] : map) {
    if (!first) out += "; ";
    first = false;
    out += name;
    if (auto const* text = std::get_if<std::string>(&sources.value)) {
      // An empty text writes the name alone, as in "upgrade-insecure-requests"; an empty list does
      // the same by writing no sources.
      if (!text->empty()) {
        out += ' ';
        out += *text;
      }
      continue;
    }
    for (std::string const& source : std::get<std::vector<std::string>>(sources.value)) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

CspMap default_csp_map(std::string_view report_uri) {
  // Texts are copied into owned strings, since report_uri is only a view.
  auto text = [](std::string_view s) { return CspSources{std::string(s)}; };
  return CspMap{
      {"connect-src", CspSources{std::vector<std::string>{
                          "'self'", "http://127.0.0.1", "http://127.0.0.1:*",
                          "ws://localhost:5174/", "ipc:", "http://ipc.localhost"}}},
      {"default-src", text("'self'")},
      {"frame-src", text("'self'")},
      {"img-src", text("'self'")},
      {"object-src", text("'none'")},
      {"report-uri", text(report_uri)},
      {"script-src", text("'self' 'wasm-unsafe-eval'")},
      {"style-src", text("'self' 'unsafe-inline'")},
  };
}

}  // namespace platform::webapp
