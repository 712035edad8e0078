#pragma once

#include <optional>
#include <string>
#include <string_view>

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

/// An answer of the lookup, owned by the caller.
struct Asset {
  /// The content; for an HTML page, its text with invalid UTF-8 replaced and nonces filled in.
  std::string bytes;
  /// ASCII MIME type, such as "text/html".
  std::string mime;
  /// The content security policy to send with the answer; present for HTML pages only.
  std::optional<std::string> csp;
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

    @return the answer, or nothing when no key matches (which cannot happen while the table
    holds "/index.html"). Reads only inside `path` and the table; allocation failure ends the
    process.
*/
std::optional<Asset> lookup_asset(AssetTable const& table, CspMap const& configured,
                                  bool allow_csp_modification, std::string_view path) noexcept;

}  // namespace platform::webapp
