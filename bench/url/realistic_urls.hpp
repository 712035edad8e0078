#pragma once

// A seeded set of web addresses shaped like the ones a browser meets: mostly https and http,
// www/api/cdn hosts, a few internationalized hosts, IPv4 and IPv6 literals, ports, paths of 0
// to 6 segments, queries with escapes and fragments. The same seed gives the same set.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lensdeck::bench {

std::vector<std::string> realistic_urls(std::size_t count, std::uint64_t seed);

}  // namespace lensdeck::bench
