/*
 * Parses version texts of the form major.minor.patch, with optional pre-release and build parts,
 * into a SemVer, prints one back, and orders two of them. Parsing peels the build part off at the
 * first '+', then the pre-release part at the first '-' of what remains, and checks each part's
 * dot-separated identifiers before reading the three 64-bit numbers. The comparison orders
 * versions by the three numbers, then by pre-release, then by build metadata, so that two versions
 * compare equal only when their texts are equal.
 */
#include "platform/webapp/config/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace platform::webapp {

namespace {

bool is_digits(std::string_view s) {
  // An empty string is not digits, so an empty version part is refused as "not a number".
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Always yields at least one part: "" gives one empty part and "1..2" gives "1", "" and "2".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, const char* what) {
  if (!is_digits(s)) return std::unexpected(std::string(what) + " is not a number");
  // "0" is accepted, "07" is not.
  if (s.size() > 1 && s[0] == '0') {
    return std::unexpected(std::string(what) + " has a leading zero");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Out of range, for example "18446744073709551616", is 2^64 and gives a nonzero `ec`.
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::unexpected(std::string(what) + " does not fit in 64 bits");
  }
  return value;
}

/// Checks dot-separated identifiers; pre-release numeric identifiers must not have a leading
/// zero, build identifiers may.
std::expected<void, std::string> check_identifiers(std::string_view s, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return std::unexpected(std::string(what) + " has an empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return std::unexpected(std::string(what) + " has an invalid character");
    }
    // "rc.01" is refused, but "0a" passes because it is not all digits; build metadata allows
    // "01".
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::unexpected(std::string(what) + " has a numeric identifier with a leading zero");
    }
  }
  return {};
}

/// Numeric identifiers of any length, by value: strip leading zeros, then longer is larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    // An all-zero identifier strips to empty, so "000" and "0" compare as the same value.
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  const std::string_view sa = strip(a), sb = strip(b);
  // After stripping, more digits means a larger value: "10" versus "9" gives greater without
  // looking at the text.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
  // Equal values written differently ("01" and "1", build metadata only): fall back to the text
  // so that the order stays strong.
  return a.compare(b) <=> 0;
}

/// semver.org rule 11.4: numeric before alphanumeric, numerics by value, others in ASCII order,
/// and a shorter list of equal leading identifiers first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto ia = split_dots(a), ib = split_dots(b);
  const std::size_t n = std::min(ia.size(), ib.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool na = is_digits(ia[i]), nb = is_digits(ib[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(ia[i], ib[i]);
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one, so "rc.1" is below "rc.a".
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia[i].compare(ib[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // With all shared identifiers equal, the shorter list ranks first: "alpha" is below "alpha.1".
  return ia.size() <=> ib.size();
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // '+' is handled first because build metadata may contain '-': in "1.0.0+build-5" the dash
  // belongs to the build, not to a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    if (auto ok = check_identifiers(build, false); !ok) return std::unexpected(ok.error());
    v.build = build;
    core = core.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-rc-1" has pre-release "rc-1".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = core.substr(dash + 1);
    if (auto ok = check_identifiers(pre, true); !ok) return std::unexpected(ok.error());
    v.pre_release = pre;
    core = core.substr(0, dash);
  }
  const auto parts = split_dots(core);
  if (parts.size() != 3) {
    return std::unexpected("expected three dot-separated numbers, major.minor.patch");
  }
  static constexpr const char* kNames[] = {"major version", "minor version", "patch version"};
  // Pointers into `v` let one loop parse and store all three numbers with their own error names.
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], kNames[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  // An empty pre-release means none, because a text such as "1.0.0-" fails the identifier check,
  // so no parsed version stores an empty one.
  if (!pre_release.empty()) s += '-' + pre_release;
  if (!build.empty()) s += '+' + build;
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release it precedes.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // "1.0.0-rc.1" ranks below "1.0.0".
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre_release.empty()) {
    if (const auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  }
  if (a.build.empty() != b.build.empty()) {
    // A version without build metadata ranks below the same version with it: "1.0.0" is below
    // "1.0.0+x".
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.build.empty() ? std::strong_ordering::equal : compare_identifiers(a.build, b.build);
}

}  // namespace platform::webapp
