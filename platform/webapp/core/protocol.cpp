/*
 * Serves the two custom schemes. Asset requests are answered from the context's asset table.
 * Bridge calls pass a fixed chain of checks before they reach a plug-in: method, body size,
 * command name, capabilities, the plugin:<name>|<command> form and the JSON arguments. Each failed
 * check is answered with a JSON error that echoes the caller's Origin. A dispatched call hands its
 * reply to a shared PendingCall, so the page gets exactly one answer from whichever comes first:
 * the responder, an exception, an unknown command, or the last owner going away. page_url,
 * uri_path and uri_host build and take apart the URLs of these schemes.
 */
#include "platform/webapp/core/protocol.hpp"

#include <atomic>
#include <boost/json.hpp>
#include <exception>
#include <memory>

#include "platform/webapp/assets/asset_lookup.hpp"
#include "platform/webapp/assets/text.hpp"
#include "platform/webapp/core/app_inner.hpp"
#include "platform/webapp/log.hpp"

namespace platform::webapp::detail {

namespace {

// Longest command name accepted; it is also where printable cuts the name shown in error texts,
// ending a longer one with "...".
constexpr std::size_t kMaxCommandName = 256;

bool in_path_set(unsigned char c) {
  // Characters a URL path keeps as they are: the URL Standard's path percent-encode set is
  // C0 controls, space, '"', '#', '<', '>', '?', '`', '{', '}' and everything above '~'.
  // '?' and '#' stay, as they start the query and the fragment of a page path.
  if (c <= 0x20 || c >= 0x7F) return false;
  // The printable ASCII characters that still get encoded; any other printable one passes, for
  // example 'a', '/' and '%' give true and '<' gives false.
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// The JSON library builds {"error": message}, so quotes and control characters in the message come
// out escaped.
std::string json_error_body(std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  return boost::json::serialize(body);
}

// Without an Origin header no CORS header is added; a present origin is echoed exactly as it came.
void allow_origin(SchemeResponse& response, const std::optional<std::string>& origin) {
  if (origin) response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
}

SchemeResponse error_response(int status, std::string_view message,
                              const std::optional<std::string>& origin) {
  SchemeResponse response;
  response.status = status;
  response.content_type = "application/json";
  response.body = json_error_body(message);
  allow_origin(response, origin);
  return response;
}

// Text is joined around the serialized value to form {"ok": value}; the status stays at its
// default of 200.
SchemeResponse ok_response(const boost::json::value& value,
                           const std::optional<std::string>& origin) {
  SchemeResponse response;
  response.content_type = "application/json";
  response.body = "{\"ok\":";
  response.body += boost::json::serialize(value);
  response.body += '}';
  allow_origin(response, origin);
  return response;
}

// Only non-empty runs of ASCII letters, digits, '-' and '_' pass, so a second '|', a space or a
// '/' in either name fails.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

/// "plugin:<name>|<command>" split into its two names; nothing for any other text.
std::optional<std::pair<std::string_view, std::string_view>> split_command(std::string_view cmd) {
  constexpr std::string_view prefix = "plugin:";
  if (!cmd.starts_with(prefix)) return std::nullopt;
  cmd.remove_prefix(prefix.size());
  // The first '|' splits the names: "plugin:app|version" gives ("app", "version"), while
  // "plugin:a|b|c" fails because "b|c" is not a plain name.
  const auto bar = cmd.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto plugin = cmd.substr(0, bar);
  auto command = cmd.substr(bar + 1);
  if (!is_plain_name(plugin) || !is_plain_name(command)) return std::nullopt;
  return std::pair{plugin, command};
}

/// The command name as the page sent it, made printable for an error text.
std::string printable(std::string_view text) {
  // The name is cut to kMaxCommandName bytes before the lossy conversion, and C0 controls and DEL
  // then become '?', so error texts carry no control characters.
  std::string out = to_utf8_lossy(text.substr(0, kMaxCommandName));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (text.size() > kMaxCommandName) out += "...";
  return out;
}

/// Hands a plug-in's answer to the page once. A plug-in that drops its responder without
/// answering still gets the page an answer, so no call hangs for ever.
struct PendingCall {
  std::string command;
  std::optional<std::string> origin;
  IpcReply reply;
  // exchange reads and sets the flag in one step, so two threads answering at once still send only
  // one reply.
  std::atomic<bool> answered{false};

  PendingCall(std::string command, std::optional<std::string> origin, IpcReply reply)
      : command(std::move(command)), origin(std::move(origin)), reply(std::move(reply)) {}

  void answer(SchemeResponse response) {
    if (answered.exchange(true)) return;
    reply(std::move(response));
  }

  // Runs when the last owner goes away, either handle_ipc's pointer or the copy held in the
  // plug-in's responder, and sends the 500 only if nothing answered.
  ~PendingCall() {
    if (!answered) {
      reply(error_response(500, command + ": the command ended without an answer", origin));
    }
  }
};

}  // namespace

// Each byte is handled on its own, so a UTF-8 character becomes one escape per byte: "caf\xC3\xA9"
// gives "caf%C3%A9". '%' is kept, so an already encoded path is not encoded twice.
std::string page_url(std::string_view page) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (page.starts_with('/')) page.remove_prefix(1);
  std::string url = "app://localhost/";
  url.reserve(url.size() + page.size());
  for (char ch : page) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_path_set(c) || c == '%') {
      url += ch;
    } else {
      url += '%';
      // High nibble, then low nibble: a space (0x20) gives "%20".
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

std::string_view uri_path(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  return rest.substr(slash);
}

std::string_view uri_host(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // The port after the last ':' is cut only when the authority has no ']'; otherwise the authority
  // is returned whole.
  if (const auto colon = rest.rfind(':');
      colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  return rest;
}

SchemeResponse answer_asset_request(const AppInner& app, std::string_view uri) {
  const std::string_view path = uri_path(uri);
  std::optional<Asset> asset;
  // Any host other than "localhost" is treated like a missing asset: it is logged and answered
  // with 404.
  if (uri_host(uri) == "localhost" && app.context.assets != nullptr) {
    const auto& security = app.context.config.security;
    // Passes the configured CSP and, negated, the switch that disables changing it.
    asset = lookup_asset(*app.context.assets, security.csp,
                         !security.dangerous_disable_asset_csp_modification, path);
  }
  if (!asset) {
    log(LogLevel::Error, "platform::webapp::asset_protocol",
        "asset not found: " + std::string(uri));
    SchemeResponse missing;
    missing.status = 404;
    missing.content_type = "text/plain";
    missing.body = "not found";
    return missing;
  }
  SchemeResponse response;
  response.content_type = std::move(asset->mime);
  // A static body is pointed to through static_body rather than copied; any other body is moved
  // out of the asset.
  if (asset->body_is_static()) {
    response.static_body = asset->body();
  } else {
    response.body = asset->take_body();
  }
  if (asset->csp) response.headers.emplace_back("Content-Security-Policy", std::move(*asset->csp));
  return response;
}

void handle_ipc(AppInner& app, IpcRequest request, IpcReply reply) {
  const auto& origin = request.origin;
  std::string_view encoded = request.path;
  if (encoded.starts_with('/')) encoded.remove_prefix(1);
  // The name is decoded once here, and every later check uses the decoded form, so
  // "plugin%3Aapp%7Cversion" and "plugin:app|version" are the same command.
  const std::string command = percent_decode(encoded);
  // The display form used in the answers sent before the capability check.
  const std::string shown = printable(command);

  // A preflight is answered before any other check, even for an empty or unknown name, and carries
  // no body.
  if (request.method == "OPTIONS") {
    SchemeResponse preflight;
    preflight.status = 204;
    allow_origin(preflight, origin);
    preflight.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    preflight.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    reply(std::move(preflight));
    return;
  }
  if (request.method != "POST") {
    reply(error_response(405, shown + ": the bridge takes POST requests only", origin));
    return;
  }
  // The size check comes before parsing: a body of kMaxIpcBody + 1 bytes is refused with 413.
  if (request.body.size() > kMaxIpcBody) {
    reply(error_response(413, shown + ": the arguments are larger than 16 MiB", origin));
    return;
  }
  // A name that the lossy conversion would change is not valid UTF-8 and is refused; for example
  // "%FF%FE".
  if (command.empty() || command.size() > kMaxCommandName || to_utf8_lossy(command) != command) {
    reply(error_response(400, "\"" + shown + "\" is not a command name", origin));
    return;
  }

  // Only an Origin exactly equal to kLocalOrigin counts as Local; a missing origin, or a longer
  // host that merely starts with it, is Remote.
  const auto context =
      origin && *origin == kLocalOrigin ? ExecutionContext::Local : ExecutionContext::Remote;
  // The permission check runs before the name is split, so a command absent from the table is
  // refused with 403 even when it is malformed or names no registered plug-in.
  if (!is_permitted(app.context.capabilities, command, request.window_label, request.webview_label,
                    context)) {
    reply(error_response(403,
                         command + " is not permitted for window \"" +
                             printable(request.window_label) + "\" from origin \"" +
                             printable(origin.value_or("none")) + "\"",
                         origin));
    return;
  }

  const auto names = split_command(command);
  if (!names) {
    reply(error_response(400, "\"" + shown + "\" is not of the form plugin:<name>|<command>",
                         origin));
    return;
  }
  const auto [plugin_name, command_name] = *names;

  boost::json::value args = boost::json::object();
  // A missing body, or one of only whitespace, keeps the empty object as the arguments.
  if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    boost::system::error_code ec;
    args = boost::json::parse(request.body, ec);
    if (ec) {
      reply(error_response(400, command + ": the arguments are no JSON: " + ec.message(), origin));
      return;
    }
    if (!args.is_object()) {
      reply(error_response(400, command + ": the arguments must be a JSON object", origin));
      return;
    }
  }

  Plugin* plugin = app.find_plugin(plugin_name);
  if (plugin == nullptr) {
    reply(error_response(
        404, command + ": no plug-in named \"" + std::string(plugin_name) + "\" is registered",
        origin));
    return;
  }

  // The PendingCall lives as long as this function's pointer or the responder's copy. If the
  // plug-in drops the responder without answering, the destructor sends the 500.
  auto pending = std::make_shared<PendingCall>(command, origin, std::move(reply));
  Responder respond = [pending](CommandResult result) {
    if (result) {
      pending->answer(ok_response(*result, pending->origin));
    } else {
      pending->answer(error_response(400, result.error(), pending->origin));
    }
  };
  const Invocation call{plugin_name,
                        command_name,
                        args,
                        request.window_label,
                        request.webview_label,
                        find_plugin_scope(app.context.capabilities, plugin_name)};
  // Built from shared_from_this, so the AppInner must already be owned by a shared_ptr when the
  // bridge is called.
  App handle(app.shared_from_this());
  bool handled = false;
  try {
    // respond is moved into the plug-in. After a throw or a false return, pending still answers;
    // the answered flag drops any answer the responder already gave.
    handled = plugin->invoke(handle, call, std::move(respond));
  } catch (const std::exception& e) {
    pending->answer(error_response(500, command + ": the command failed: " + e.what(), origin));
    return;
  } catch (...) {
    pending->answer(error_response(500, command + ": the command failed", origin));
    return;
  }
  // false means the plug-in does not know the command. A true return with no answer yet is left to
  // the responder or to the destructor.
  if (!handled) {
    pending->answer(error_response(404,
                                   command + ": the plug-in \"" + std::string(plugin_name) +
                                       "\" has no command \"" + std::string(command_name) + "\"",
                                   origin));
  }
}

}  // namespace platform::webapp::detail
