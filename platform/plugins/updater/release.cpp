/*
 * Turns an update endpoint's JSON reply into a ReleaseRecord and does the pure steps around it.
 * parse_release checks fields in a fixed order and stops at the first fault, with a message naming
 * the field: version, notes, pub_date, then either platforms or the top-level url and signature.
 * Download URLs are normalized through the URL parser, and pub_date is validated by check_rfc3339.
 * fill_endpoint expands the endpoint's placeholders before a request, and platform_keys feeds
 * choose_download to pick the entry for this machine.
 */
#include "platform/plugins/updater/release.hpp"

#include <boost/json.hpp>

#include "platform/url/url.hpp"

namespace platform::updater {

namespace {

using boost::json::object;
using boost::json::value;

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string wrong_type(std::string_view field, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`: expected " + std::string(expected);
}

// A present, non-null member of `obj`, or nullptr.
const value* member(const object& obj, std::string_view key) {
  // Treating JSON null as absent lets optional fields be null, while a null required field is
  // reported as missing.
  const value* found = obj.if_contains(key);
  return found == nullptr || found->is_null() ? nullptr : found;
}

std::expected<std::optional<std::string>, std::string> optional_text(const object& obj,
                                                                     std::string_view key) {
  const value* found = member(obj, key);
  if (found == nullptr) return std::nullopt;
  // A present value of another type is an error rather than being ignored, so "pub_date": 5 fails.
  if (!found->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return std::string(found->get_string());
}

std::expected<std::string, std::string> download_url(const value& json, std::string_view field) {
  if (!json.is_string()) return std::unexpected(wrong_type(field, "a string"));
  std::string_view text = json.get_string();
  auto parsed = url::parse(text);
  if (!parsed) {
    return std::unexpected("invalid value for `" + std::string(field) +
                           "`: " + parsed.error().message);
  }
  return std::string(parsed->href());
}

std::expected<ReleaseDownload, std::string> parse_platform(std::string_view key,
                                                           const value& json) {
  // Error paths get this prefix, so a failure in the "linux-x86_64" entry reads "missing field
  // `platforms.linux-x86_64.signature`".
  const std::string where = "platforms." + std::string(key);
  if (!json.is_object()) return std::unexpected(wrong_type(where, "an object"));
  const object& entry = json.get_object();
  const value* url = member(entry, "url");
  if (url == nullptr) return std::unexpected(missing(where + ".url"));
  auto href = download_url(*url, where + ".url");
  if (!href) return std::unexpected(std::move(href.error()));
  const value* signature = member(entry, "signature");
  if (signature == nullptr) return std::unexpected(missing(where + ".signature"));
  if (!signature->is_string()) {
    return std::unexpected(wrong_type(where + ".signature", "a string"));
  }
  return ReleaseDownload{std::move(*href), std::string(signature->get_string())};
}

// Reads `count` decimal digits at `pos`; none when they are not all there.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Also covers reads past the end: digits("2024-05", 5, 2) gives 5, while digits("2024-0", 5, 2)
  // gives nothing. With at most four digits the int cannot overflow.
  if (pos + count > text.size()) return std::nullopt;
  int number = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    number = number * 10 + (text[i] - '0');
  }
  return number;
}

bool at(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not. `month` must already be 1..12,
  // since it indexes kDays.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// The date and time sit at fixed offsets (YYYY-MM-DDTHH:MM:SS fills positions 0 to 18). Only the
// fraction varies in length, so everything after it is located through `pos`.
std::expected<void, std::string> check_rfc3339(std::string_view text) {
  using std::unexpected;
  const auto year = digits(text, 0, 4);
  if (!year) return unexpected(std::string("expected a year of four digits"));
  if (!at(text, 4, '-')) return unexpected(std::string("expected '-' after the year"));
  const auto month = digits(text, 5, 2);
  if (!month) return unexpected(std::string("expected a month of two digits"));
  if (*month < 1 || *month > 12) return unexpected(std::string("the month is out of range"));
  if (!at(text, 7, '-')) return unexpected(std::string("expected '-' after the month"));
  const auto day = digits(text, 8, 2);
  if (!day) return unexpected(std::string("expected a day of two digits"));
  // The day limit depends on year and month, so 2023-02-29 and 2024-04-31 fail while 2024-02-29
  // passes.
  if (*day < 1 || *day > days_in_month(*year, *month)) {
    return unexpected(std::string("the day is out of range for its month"));
  }
  if (!at(text, 10, 'T') && !at(text, 10, 't')) {
    return unexpected(std::string("expected 'T' between the date and the time"));
  }
  const auto hour = digits(text, 11, 2);
  if (!hour) return unexpected(std::string("expected an hour of two digits"));
  if (*hour > 23) return unexpected(std::string("the hour is out of range"));
  if (!at(text, 13, ':')) return unexpected(std::string("expected ':' after the hour"));
  const auto minute = digits(text, 14, 2);
  if (!minute) return unexpected(std::string("expected a minute of two digits"));
  if (*minute > 59) return unexpected(std::string("the minute is out of range"));
  if (!at(text, 16, ':')) return unexpected(std::string("expected ':' after the minute"));
  const auto second = digits(text, 17, 2);
  if (!second) return unexpected(std::string("expected a second of two digits"));
  // 60 is a leap second, which only ends a minute.
  if (*second > 60 || (*second == 60 && *minute != 59)) {
    return unexpected(std::string("the second is out of range"));
  }
  // An optional fraction takes any number of digits but at least one: ".5" and ".123" pass, and a
  // lone "." fails.
  std::size_t pos = 19;
  if (at(text, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == first) return unexpected(std::string("expected digits after the decimal point"));
  }
  if (at(text, pos, 'Z') || at(text, pos, 'z')) {
    ++pos;
  } else if (at(text, pos, '+') || at(text, pos, '-')) {
    // For "+05:30" at pos 19, the hours are read at 20, ':' is expected at 22 and the minutes at
    // 23, and pos moves to 25.
    const auto offset_hour = digits(text, pos + 1, 2);
    if (!offset_hour || !at(text, pos + 3, ':') || !digits(text, pos + 4, 2)) {
      return unexpected(std::string("expected an offset of the form +hh:mm"));
    }
    // Dereferencing is sound here because the condition above has already confirmed these two
    // digits.
    if (*offset_hour > 23 || *digits(text, pos + 4, 2) > 59) {
      return unexpected(std::string("the offset is out of range"));
    }
    pos += 6;
  } else {
    return unexpected(std::string("expected 'Z' or an offset after the time"));
  }
  // Anything after the zone, even a single trailing space, is rejected.
  if (pos != text.size()) return unexpected(std::string("unexpected text after the offset"));
  return {};
}

// Field order fixes which error is reported when several are wrong. The version is checked first,
// so a reply missing everything reports "missing field `version`".
std::expected<ReleaseRecord, std::string> parse_release(const value& json) {
  if (!json.is_object()) {
    return std::unexpected(std::string("invalid type: expected a JSON object"));
  }
  const object& obj = json.get_object();
  ReleaseRecord record;

  const value* version = member(obj, "version");
  if (version == nullptr) return std::unexpected(missing("version"));
  if (!version->is_string()) return std::unexpected(wrong_type("version", "a string"));
  auto parsed = webapp::SemVer::parse(version->get_string());
  // The reason after the prefix is the semantic-version parser's own text, so "1.2" is rejected
  // there.
  if (!parsed) return std::unexpected("invalid value for `version`: " + parsed.error());
  record.version = std::move(*parsed);

  auto notes = optional_text(obj, "notes");
  if (!notes) return std::unexpected(std::move(notes.error()));
  record.notes = std::move(*notes);

  auto pub_date = optional_text(obj, "pub_date");
  if (!pub_date) return std::unexpected(std::move(pub_date.error()));
  // A pub_date is kept exactly as sent, and only once it passes check_rfc3339.
  if (*pub_date) {
    if (auto valid = check_rfc3339(**pub_date); !valid) {
      return std::unexpected("invalid value for `pub_date`: " + valid.error());
    }
  }
  record.pub_date = std::move(*pub_date);

  // With "platforms" present, any top-level url and signature are ignored and `download` stays
  // empty. This keeps exactly one of the two set.
  if (const value* platforms = member(obj, "platforms")) {
    if (!platforms->is_object()) return std::unexpected(wrong_type("platforms", "an object"));
    // An empty "platforms" object still yields an engaged but empty map, so every later
    // choose_download on it fails.
    auto& entries = record.platforms.emplace();
    for (const auto& entry : platforms->get_object()) {
      auto download = parse_platform(entry.key(), entry.value());
      if (!download) return std::unexpected(std::move(download.error()));
      entries.emplace(std::string(entry.key()), std::move(*download));
    }
    return record;
  }

  const value* url = member(obj, "url");
  // url is tested before signature, so a reply lacking both reports the url.
  if (url == nullptr) {
    return std::unexpected(std::string("the `url` field was not set on the updater response"));
  }
  auto href = download_url(*url, "url");
  if (!href) return std::unexpected(std::move(href.error()));
  const value* signature = member(obj, "signature");
  if (signature == nullptr) {
    return std::unexpected(
        std::string("the `signature` field was not set on the updater response"));
  }
  if (!signature->is_string()) return std::unexpected(wrong_type("signature", "a string"));
  record.download = ReleaseDownload{std::move(*href), std::string(signature->get_string())};
  return record;
}

// Each name is replaced in both spellings. Only the upper-case hex form "%7B" is matched, and an
// unknown name such as {{other}} stays as written.
std::string fill_endpoint(std::string_view endpoint, const Placeholders& values) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type},
  };
  std::string text(endpoint);
  for (const auto& [name, replacement] : names) {
    for (const std::string& pattern :
         {"{{" + std::string(name) + "}}", "%7B%7B" + std::string(name) + "%7D%7D"}) {
      for (std::size_t pos = text.find(pattern); pos != std::string::npos;
           pos = text.find(pattern, pos + replacement->size())) {
        text.replace(pos, pattern.size(), *replacement);
      }
    }
  }
  return text;
}

std::vector<std::string> platform_keys(const Placeholders& values) {
  std::vector<std::string> keys;
  const std::string base = values.target + "-" + values.arch;
  // A bundle kind of "unknown" or empty adds no key. "windows", "x86_64", "nsis" gives
  // ["windows-x86_64-nsis", "windows-x86_64"], most specific first.
  if (!values.bundle_type.empty() && values.bundle_type != "unknown") {
    keys.push_back(base + "-" + values.bundle_type);
  }
  keys.push_back(base);
  return keys;
}

std::expected<ReleaseDownload, std::string> choose_download(const ReleaseRecord& record,
                                                            const std::vector<std::string>& keys) {
  // Without platforms, parse_release has set `download`, so the dereference holds for any record
  // it returned.
  if (!record.platforms) return *record.download;
  for (const auto& key : keys) {
    if (auto found = record.platforms->find(key); found != record.platforms->end()) {
      return found->second;
    }
  }
  // Quoted and comma-separated, as in ["linux-aarch64-nsis", "linux-aarch64"]; no keys at all
  // gives "[]".
  std::string listed = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) listed += ", ";
    listed += "\"" + keys[i] + "\"";
  }
  listed += "]";
  return std::unexpected("None of the fallback platforms `" + listed +
                         "` were found in the response `platforms` object");
}

}  // namespace platform::updater
