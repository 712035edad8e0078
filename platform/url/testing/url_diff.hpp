#pragma once

// Differential check of platform::url::parse against node's URL parser on generated inputs.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace platform::url::testing {

/// One input from a grammar of schemes, credentials, hosts (domains in and outside ASCII,
/// IPv4 in its forms, IPv6), ports, paths with dot segments, percent-escapes, spaces,
/// controls, queries and fragments; valid UTF-8. Deterministic for a given generator state.
/// Stays clear of the few rules in which node 20's parser follows an older edition of the
/// URL Standard (see url_diff.cpp).
std::string generate_input(std::mt19937_64& rng);

struct DiffResult {
  std::uint64_t compared = 0;
  std::uint64_t mismatches = 0;
  std::string error;  // non-empty when node could not be run or answered out of step
};

/// Parses `count` generated inputs (from `seed`) here and in one node process that runs
/// `oracle_script`, fed as JSON lines over a pipe. Calls `on_mismatch(input, ours, node)` for
/// each input where the hrefs differ or only one side fails ("failure" stands for a failure).
/// Blocks until node has answered every input.
DiffResult run_differential(std::uint64_t count, std::uint64_t seed,
                            const std::string& oracle_script,
                            const std::function<void(std::string_view input, std::string_view ours,
                                                     std::string_view node)>& on_mismatch);

}  // namespace platform::url::testing
