#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::webapp::detail {

struct AppInner;

/// Scheme of the embedded assets; pages live at app://localhost/<path>.
inline constexpr std::string_view kAssetScheme = "app";
/// Scheme of the page bridge; calls go to ipc://localhost/<url-encoded command>.
inline constexpr std::string_view kIpcScheme = "ipc";
/// The origin of pages loaded from the embedded assets: the only local origin.
inline constexpr std::string_view kLocalOrigin = "app://localhost";
/// Largest body of a bridge request; a larger one is refused unread.
inline constexpr std::size_t kMaxIpcBody = 16 * 1024 * 1024;

/// The address of a page path of the embedded assets: "app://localhost/" + the path without
/// one leading "/", with characters outside the URL path set percent-encoded ("?" and "#"
/// keep their meaning). An empty path gives the start URL "app://localhost/".
std::string page_url(std::string_view page);

/// The path of an absolute URI without query and fragment ("app://localhost/a/b?q#f" gives
/// "/a/b"; a URI without a path gives "/"). The path stays percent-encoded.
std::string_view uri_path(std::string_view uri);

/// The host of an absolute URI ("localhost" for "app://localhost/x"), empty when it has none.
std::string_view uri_host(std::string_view uri);

/// One answer of a scheme handler.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  /// Bytes with static storage duration, sent in place of `body` when not empty: the engine
  /// reads them where they are.
  std::string_view static_body;
  std::vector<std::pair<std::string, std::string>> headers;

  /// The bytes that are sent.
  std::string_view bytes() const noexcept { return static_body.empty() ? body : static_body; }
};

/** Answers a request of the asset scheme for `uri` from the context's asset table.

    Only the host "localhost" is served. The path goes to the asset lookup with the
    configured policy; an HTML answer carries its `Content-Security-Policy`. A miss (also
    without an asset table) is a 404 and is logged as an error.
*/
SchemeResponse answer_asset_request(const AppInner& app, std::string_view uri);

/// A request of the page bridge, as the engine reports it.
struct IpcRequest {
  std::string method;
  std::string path;                   // of the request URI, still percent-encoded
  std::optional<std::string> origin;  // the request's Origin header; never the page's word
  std::string window_label;           // of the calling webview's window; empty when unknown
  std::string webview_label;
  std::string body;  // at most kMaxIpcBody + 1 bytes: more than the limit marks it too large
};

/// Receives the answer of one bridge request; called exactly once, from any thread.
using IpcReply = std::function<void(SchemeResponse)>;

/** Serves one bridge request. Main thread.

    Decodes the command name from the path, answers a CORS preflight, refuses every method
    but POST, a body over kMaxIpcBody and a name that is no command; then runs the command
    check against the capability table (local only for kLocalOrigin) before anything else;
    then reads the arguments (a JSON object; an empty body counts as `{}`) and dispatches to
    the plug-in named in "plugin:<name>|<command>" with its scope.

    Answers 200 with `{"ok": value}`, or an error status with `{"error": text}`: 400 for a
    malformed request or a command's own error, 403 for a refused call, 404 for a missing
    plug-in or command, 405 for a method, 413 for a body, 500 for a command that threw or
    ended without an answer. Every error text of the framework names the command. Every answer
    carries Access-Control-Allow-Origin for the calling origin.
*/
void handle_ipc(AppInner& app, IpcRequest request, IpcReply reply);

}  // namespace platform::webapp::detail
