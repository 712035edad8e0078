/*
 * Runs an HTTP GET through the loaded net module and adapts its C callbacks to the caller's C++
 * ones. It also provides helpers for reading headers, a Content-Length value and a status text.
 * http_get puts both callbacks and the response into an Exchange and passes its address as the
 * module's user pointer. The two trampolines fill in the response and forward body chunks. An
 * exception from a callback is caught inside the trampoline, kept in the Exchange and rethrown
 * once the module call has returned.
 */
#include "platform/plugins/updater/http_client.hpp"

#include <charconv>
#include <exception>

#include "platform/plugins/updater/net.hpp"

namespace platform::updater {

namespace {

// Case folding covers ASCII letters only; every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What the module's callbacks need; an exception of a callback waits here until the module
// has returned, since none may cross it.
struct Exchange {
  // These point to the caller's callbacks, which stay alive for the whole module call inside
  // http_get.
  const OnResponse* on_response = nullptr;
  const OnBody* on_body = nullptr;
  HttpResponse response;
  // Holds the last exception a trampoline caught; http_get rethrows it after the module returns.
  std::exception_ptr error;
};

int on_module_response(void* user, long status, const lensdeck_net_header* headers,
                       std::size_t count) {
  auto& x = *static_cast<Exchange*>(user);
  try {
    x.response.status = status;
    x.response.headers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Headers keep the module's order and any duplicates, so header() finds the first of a
      // repeated name.
      x.response.headers.emplace_back(std::string(headers[i].name, headers[i].name_size),
                                      std::string(headers[i].value, headers[i].value_size));
    }
    // The caller's bool reaches the module as 1 or 0, while -1 below marks a caught exception.
    return (*x.on_response)(x.response) ? 1 : 0;
  } catch (...) {
    x.error = std::current_exception();
    return -1;
  }
}

int on_module_body(void* user, const std::uint8_t* data, std::size_t size) {
  auto& x = *static_cast<Exchange*>(user);
  try {
    (*x.on_body)(std::span(data, size));
    // Returns 0 after the chunk was handled and 1 when the callback threw.
    return 0;
  } catch (...) {
    x.error = std::current_exception();
    return 1;
  }
}

}  // namespace

// Matching is case-insensitive, the first header with the name wins, and nullopt means there is
// none.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::expected<HttpResponse, std::string> http_get(const HttpRequest& request,
                                                  const OnResponse& on_response,
                                                  const OnBody& on_body) {
  // If the module cannot be obtained, its error is returned and no request is made.
  auto net = net_module();
  if (!net) return std::unexpected(std::move(net.error()));
  // The C request points into the strings of request, which outlive the call; an absent CA file
  // becomes a null pointer.
  const lensdeck_net_request plain{request.url.c_str(), request.accept.c_str(),
                                   request.user_agent.c_str(),
                                   request.ca_file ? request.ca_file->c_str() : nullptr};
  Exchange exchange;
  exchange.on_response = &on_response;
  exchange.on_body = &on_body;
  // Zero-filled, so the message is terminated even if the module writes nothing.
  char error[512] = {};
  const int result =
      (*net)->http_get(&plain, on_module_response, on_module_body, &exchange, error, sizeof error);
  // Checked before the result, so a callback's exception reaches the caller in place of the
  // module's error text.
  if (exchange.error) std::rethrow_exception(exchange.error);
  if (result != LENSDECK_NET_OK) return std::unexpected(std::string(error));
  return std::move(exchange.response);
}

// Accepts digits with one optional leading '+': "+42" gives 42, while "", "+", "-1", " 42" and "4
// 2" give nullopt.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  // from_chars reports out of range above 2^64 - 1, so "18446744073709551616" gives nullopt.
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return length;
}

// Gives the code followed by its reason phrase when one is listed: 404 gives "404 Not Found".
std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 102:
      reason = "Processing";
      break;
    case 103:
      reason = "Early Hints";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 510:
      reason = "Not Extended";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      break;
  }
  // Unlisted and negative codes have no reason phrase, so 299 gives "299" and -1 gives "-1".
  std::string text = std::to_string(status);
  if (reason != nullptr) {
    text += ' ';
    text += reason;
  }
  return text;
}

}  // namespace platform::updater
