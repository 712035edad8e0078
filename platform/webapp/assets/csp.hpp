#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace platform::webapp {

/** The sources of one policy directive: either one text of space-separated sources or a list
    of sources. The form decides how the policy composition appends to it.
*/
struct CspSources {
  std::variant<std::string, std::vector<std::string>> value;
};

/// The seed of `SeededStringHash`, drawn from the system's random source once per process.
std::uint64_t process_hash_seed() noexcept;

/** String hash seeded anew in every process, so the order in which a `CspMap` iterates its
    directives, and with it the order of a policy text, differs from run to run.
*/
struct SeededStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

/// A content security policy: directive name to its sources.
using CspMap = std::unordered_map<std::string, CspSources, SeededStringHash, std::equal_to<>>;

/** Writes the policy: every directive in the map's order, as its name, one space and its
    sources separated by single spaces (a text is written as it is), directives separated by
    "; ". A directive without sources is written as its name alone.
*/
std::string to_policy_text(CspMap const& map);

/** The policy of the shipped configuration: eight directives, "connect-src" as a list and the
    others as texts; `report_uri` becomes the sole source of "report-uri".
*/
CspMap default_csp_map(std::string_view report_uri);

}  // namespace platform::webapp
