// Runs the fuzz target under g++ over a fixed set of generated hostile paths: fragments that
// the lookup treats specially, glued together and mutated byte-wise by a seeded generator, so
// every run feeds the same inputs. The target traps on a wrong answer.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Declared here without a header; the definition, in the fuzz target's own file, traps when an
// answer fails its checks, so any wrong answer aborts this test.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace {

// A 64-bit xorshift generator with shifts 13, 7 and 17. Its state must start nonzero: from zero
// each step yields zero again, so every draw would pick the first fragment and never flip a byte.
struct XorShift {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Reduces a draw modulo `n`, giving 0 to n - 1; `n` must not be zero. Every caller here passes a
  // positive constant or the length of a path that is already known to be non-empty.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Pieces that the lookup handles specially: both separators, dot components, percent escapes both
// well formed and truncated, encoded separators and dots, raw and escaped NUL and high bytes,
// names of fixture entries, query and fragment suffixes, the script placeholder and a space.
// Gluing them together reaches cases that single fragments miss, such as an escape completed
// across a fragment boundary.
constexpr std::array<std::string_view, 40> kFragments = {"/",
                                                         "\\",
                                                         "//",
                                                         ".",
                                                         "..",
                                                         "./",
                                                         "../",
                                                         "..\\",
                                                         "%",
                                                         "%2",
                                                         "%2F",
                                                         "%2f",
                                                         "%5C",
                                                         "%2e%2e",
                                                         "%00",
                                                         std::string_view("\0", 1),
                                                         "%FF",
                                                         "\xFF",
                                                         "\xC3",
                                                         "%C3%A9",
                                                         "\xE0\x80",
                                                         "%ED%A0%80",
                                                         "\xF4\x90\x80\x80",
                                                         "index",
                                                         ".html",
                                                         "/index.html",
                                                         "index.html",
                                                         "assets",
                                                         "index-Fx7pQ2aB.js",
                                                         ".map",
                                                         "?v=1",
                                                         "#top",
                                                         "icons",
                                                         "new%2Dtab.svg",
                                                         ".svg",
                                                         "nonce.html",
                                                         "docs",
                                                         "bg.webp",
                                                         "__LENSDECK_SCRIPT_NONCE__",
                                                         " "};

// Builds a path from 1 to 12 random fragments, then overwrites up to three random positions with
// the low byte of a fresh draw. About one path in 200 also gets 4096 to 64095 copies of its first
// byte in front, which stresses very long runs of separators or escapes.
std::string hostile_path(XorShift& rng) {
  std::string path;
  std::size_t const parts = 1 + rng.below(12);
  for (std::size_t i = 0; i < parts; ++i) path += kFragments[rng.below(kFragments.size())];
  std::size_t const flips = rng.below(4);
  for (std::size_t i = 0; i < flips && !path.empty(); ++i) {
    path[rng.below(path.size())] = static_cast<char>(rng.next());
  }
  if (rng.below(200) == 0)
    path = std::string(4096 + rng.below(60000), path.empty() ? '/' : path[0]) + path;
  return path;
}

// The fixed seed makes the 20000 paths identical on every run, so a trap always names a
// reproducible input.
TEST(AssetLookupFuzz, GeneratedHostilePathsAllGetValidAnswers) {
  XorShift rng{0x5eed5eed5eedull};
  for (int i = 0; i < 20000; ++i) {
    std::string const path = hostile_path(rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(path.data()), path.size());
  }
  // Every single byte value, alone and after a slash.
  for (int b = 0; b < 256; ++b) {
    // `std::string(1, c)` keeps byte 0 as a real one-byte string, which a string literal would
    // not.
    std::string const one(1, static_cast<char>(b));
    std::string const two = "/" + one;
    LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(one.data()), one.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(two.data()), two.size());
  }
}

}  // namespace
