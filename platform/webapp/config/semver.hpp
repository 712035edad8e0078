#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::webapp {

/// A semantic version (semver.org 2.0.0).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the leading '-'
  std::string build;        // without the leading '+'

  /// Fails with a message naming what is wrong; never throws.
  static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;

  /// Semantic-version precedence (semver.org rule 11): numbers, then the pre-release part,
  /// where a release ranks above its pre-releases. Versions of equal precedence are then
  /// ordered by their build part (none first, then identifier by identifier) so that the order
  /// is strong: `==` holds only for identical versions.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace platform::webapp
