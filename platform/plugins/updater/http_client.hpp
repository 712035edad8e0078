#pragma once

// A blocking HTTPS GET over libcurl (in the updater's network module, net.hpp), as the
// updater needs it: certificate and host-name verification on, HTTPS only (also for
// redirects), the body handed over piece by piece. A request has no overall time limit and no
// limit on a stalled transfer; only establishing the connection is bounded, by libcurl's
// default of 300 s.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::updater {

/// One GET request.
struct HttpRequest {
  std::string url;
  std::string accept;      // the Accept header's value
  std::string user_agent;  // the User-Agent header's value
  /// A file of trusted certificate authorities (PEM) used instead of the system's store;
  /// none for the store libcurl was built with.
  std::optional<std::string> ca_file;
};

/// The status and headers of the final response (after redirects).
struct HttpResponse {
  long status = 0;
  /// Header fields in arrival order, names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  /// The value of the first field named `name` (compared without regard to case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Called once with the final response, before any byte of its body; returns whether to read
/// the body. Returning false ends the transfer with success.
using OnResponse = std::function<bool(const HttpResponse&)>;

/// Called with each received piece of the body, in order.
using OnBody = std::function<void(std::span<const std::uint8_t>)>;

/** Sends `request` and blocks until the response has been received or refused.

    Follows up to ten redirects, to HTTPS addresses only. Returns the final response's status
    and headers; fails with the transport's error text (connection, TLS, verification, a
    broken transfer) or with the reason the network module cannot be loaded. `on_response` and
   `on_body` run on the calling thread. Throws only what a callback throws: that ends the transfer,
   and the exception is rethrown once libcurl has returned.
*/
std::expected<HttpResponse, std::string> http_get(const HttpRequest& request,
                                                  const OnResponse& on_response,
                                                  const OnBody& on_body);

/// The announced length of a body from a Content-Length value: an optional leading "+", then
/// one or more decimal digits that fit in 64 bits. Anything else gives none.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

/// The status code followed by its standard reason phrase ("404 Not Found"); the code alone
/// when it has no registered phrase.
std::string status_text(long status);

}  // namespace platform::updater
