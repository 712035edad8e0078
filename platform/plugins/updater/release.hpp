#pragma once

// The release record an update endpoint returns, and the pure steps of a check around it: the
// endpoint's placeholders and the choice of the platform entry.

#include <boost/json/value.hpp>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webapp/config/semver.hpp"

namespace platform::updater {

/// Where one platform's download lives.
struct ReleaseDownload {
  std::string url;
  std::string signature;
};

/** A release record:

    @code
    {"version": "1.2.0", "notes": "...", "pub_date": "2024-05-01T08:00:00Z",
     "platforms": {"windows-x86_64": {"url": "https://...", "signature": "..."}}}
    @endcode

    or, without "platforms", with "url" and "signature" at the top level.
*/
struct ReleaseRecord {
  webapp::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as sent; known to be RFC 3339
  /// Present when the record had "platforms"; keyed by platform key.
  std::optional<std::map<std::string, ReleaseDownload, std::less<>>> platforms;
  /// The top-level download; present exactly when `platforms` is absent.
  std::optional<ReleaseDownload> download;
};

/** Reads a release record from a JSON value.

    Fails with a reason meant for people: "missing field `version`", "the `url` field was not
    set on the updater response", "the `signature` field was not set on the updater response",
    "invalid value for `pub_date`: " and why, or the like for a field of the wrong type. A
    JSON null counts as an absent optional field. Never throws.
*/
std::expected<ReleaseRecord, std::string> parse_release(const boost::json::value& json);

/// Checks `text` against RFC 3339's date-time (section 5.6, "T" and "Z" in either case);
/// fails with the rule it breaks.
std::expected<void, std::string> check_rfc3339(std::string_view text);

/// The values that replace an endpoint's placeholders.
struct Placeholders {
  std::string current_version;  // {{current_version}}
  std::string target;           // {{target}}: "windows", "linux"...
  std::string arch;             // {{arch}}: "x86_64"...
  std::string bundle_type;      // {{bundle_type}}: "nsis", "msi" or "unknown"
};

/// Replaces every placeholder of `endpoint`, both as written ("{{target}}") and in the form
/// the URL parser gives braces in a path ("%7B%7Btarget%7D%7D").
std::string fill_endpoint(std::string_view endpoint, const Placeholders& values);

/// The platform keys to look up, in order: target-arch-bundle (only for a known bundle kind),
/// then target-arch.
std::vector<std::string> platform_keys(const Placeholders& values);

/// The download that `record` offers for the first of `keys` it has; without "platforms", its
/// top-level download. Fails with "None of the fallback platforms `[...]` were found in the
/// response `platforms` object", listing `keys`.
std::expected<ReleaseDownload, std::string> choose_download(const ReleaseRecord& record,
                                                            const std::vector<std::string>& keys);

}  // namespace platform::updater
