#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/webapp/assets/asset_table.hpp"
#include "platform/webapp/assets/csp.hpp"

namespace platform::webapp {

/** Nonce placeholders of HTML pages.

    A page that needs a nonce carries one of these texts where the nonce belongs, normally as
    the value of a `nonce` attribute:

        <script type="module" nonce="__LENSDECK_SCRIPT_NONCE__">...</script>
        <style nonce="__LENSDECK_STYLE_NONCE__">...</style>

    When the policy may be extended, every occurrence of either text, wherever it stands in the
    page, is replaced by its own fresh nonce: an unsigned 64-bit number from the system's random
    source, written in decimal. The placeholders contain no character that HTML escapes, so the
    page may carry them verbatim.
*/
inline constexpr std::string_view script_nonce_placeholder = "__LENSDECK_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__LENSDECK_STYLE_NONCE__";

/** An answer of the lookup.

    The body of a file other than an HTML page is the table's own bytes, which have static
    storage duration: `body()` refers to them and stays valid after the answer is gone. An HTML
    page's body is text that the answer owns (invalid UTF-8 replaced, nonces filled in):
    `body()` is valid while the answer lives, also after it has been moved.
*/
class Asset {
 public:
  /// An answer whose body is bytes with static storage duration, borrowed, never copied.
  static Asset borrowed(std::string_view bytes, std::string_view mime) noexcept {
    Asset a;
    a.mime = mime;
    a.body_ = bytes;
    return a;
  }
  /// An answer that owns its body.
  static Asset owned(std::string text, std::string_view mime, std::optional<std::string> csp);

  std::string_view body() const noexcept {
    if (auto const* view = std::get_if<std::string_view>(&body_)) return *view;
    return *std::get_if<std::string>(&body_);
  }
  /// Whether `body()` has static storage duration and may be kept beyond this answer.
  bool body_is_static() const noexcept { return std::holds_alternative<std::string_view>(body_); }
  /// The body as a string: an owned body is moved out (leaving `body()` empty), a static body
  /// is copied.
  std::string take_body();

  /// ASCII MIME type, such as "text/html"; static storage duration.
  std::string_view mime;
  /// The content security policy to send with the answer; present for HTML pages only.
  std::optional<std::string> csp;

 private:
  // A view never points into the string alternative, so moving the answer, which moves a
  // short text inside the object, leaves nothing dangling.
  std::variant<std::string_view, std::string> body_;
};

/** Looks up the asset for a request path and builds its answer.

    `path` is any text: the asset protocol passes the address's path without query and
    fragment, the embedded HTTP server its request target unchanged. The path loses one
    trailing "/", is percent-decoded (invalid UTF-8 becomes U+FFFD), loses one leading "/" (an
    empty path becomes "index.html"), and is turned into a key: "/" and "\" both separate
    components, empty and "." components are dropped, ".." components are kept (so they never
    climb out of the table, they only fail to match). The first key that exists, among the
    path's, the path + ".html"'s, the path + "/index.html"'s and "/index.html", is the answer.

    For an HTML page the policy is `configured` extended, when `allow_csp_modification` is set,
    with the nonces of the page's placeholders and the table's hashes: script nonces and script
    hashes (the table's global ones, then the page's own) go to "script-src", style nonces and
    style hashes to "style-src", each after "'self'", which is added where absent. Without
    `allow_csp_modification` the policy is `configured` as it is and the page keeps its
    placeholders.

    A page's text and the parts of its policy that do not depend on fresh nonces are built at
    the page's first answer and kept for the process (rebuilt when `configured` or
    `allow_csp_modification` differs from the last answer of that page); later answers only
    copy them and splice in their nonces. Safe to call from several threads at once.

    @return the answer, or nothing when no key matches (which cannot happen while the table
    holds "/index.html"). Reads only inside `path` and the table; allocation failure ends the
    process.
*/
std::optional<Asset> lookup_asset(AssetTable const& table, CspMap const& configured,
                                  bool allow_csp_modification, std::string_view path) noexcept;

}  // namespace platform::webapp
