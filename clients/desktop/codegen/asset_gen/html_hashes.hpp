#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lensdeck::codegen {

/// "'sha256-" + standard base64 of the SHA-256 digest of `bytes` + "'": a policy hash source.
std::string csp_hash_source(std::string_view bytes);

/// Policy hash sources of a page's inline scripts and inline styles, in document order.
struct InlineHashes {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};

/** Parses `html` as a browser would and hashes the text of every `<script>` without a `src`
    attribute and of every `<style>` element (inside templates too), as the browser hashes it:
    the element's text after the parser's input normalisation, encoded as UTF-8.
*/
InlineHashes inline_hashes(std::string_view html);

}  // namespace lensdeck::codegen
