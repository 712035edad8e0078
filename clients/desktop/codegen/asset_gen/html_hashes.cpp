/*
 * Finds the inline scripts and styles of an HTML page and turns each into a policy hash source.
 * inline_hashes has gumbo parse the page and owns the parse output until it returns. walk visits
 * the tree in document order and appends one hash to InlineHashes for each script without a src
 * and for each style. element_text supplies the hashed text, and csp_hash_source hashes it with
 * libsodium's SHA-256 and standard base64.
 */
#include "clients/desktop/codegen/asset_gen/html_hashes.hpp"

#include <gumbo.h>
#include <sodium.h>

#include <memory>
#include <vector>

namespace lensdeck::codegen {
namespace {

// Joins only the direct text, CDATA and whitespace children, so an empty element yields "" and
// still gets a hash.
std::string element_text(GumboElement const& element) {
  std::string text;
  for (unsigned i = 0; i < element.children.length; ++i) {
    auto const* child = static_cast<GumboNode const*>(element.children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA ||
        child->type == GUMBO_NODE_WHITESPACE) {
      text += child->v.text.text;
    }
  }
  return text;
}

// Depth-first in document order, with an explicit stack so that deep nesting cannot exhaust
// the call stack.
void walk(GumboNode const* root, InlineHashes& out) {
  std::vector<GumboNode const*> stack{root};
  auto push_children = [&stack](GumboVector const& children) {
    // Pushes the children last to first, so the first child is popped next and the walk keeps
    // document order.
    for (unsigned i = children.length; i > 0; --i) {
      stack.push_back(static_cast<GumboNode const*>(children.data[i - 1]));
    }
  };
  while (!stack.empty()) {
    GumboNode const* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_DOCUMENT) {
      push_children(node->v.document.children);
      continue;
    }
    // Template elements are kept, so styles inside a template are reached too.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    GumboElement const& element = node->v.element;
    if (element.tag == GUMBO_TAG_SCRIPT) {
      // A script with any src attribute, even an empty one, is skipped.
      if (gumbo_get_attribute(&element.attributes, "src") == nullptr) {
        out.scripts.push_back(csp_hash_source(element_text(element)));
      }
    } else if (element.tag == GUMBO_TAG_STYLE) {
      out.styles.push_back(csp_hash_source(element_text(element)));
    } else {
      push_children(element.children);
    }
  }
}

}  // namespace

std::string csp_hash_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
  // The size macro counts the terminating NUL that sodium_bin2base64 writes.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

InlineHashes inline_hashes(std::string_view html) {
  InlineHashes out;
  // The deleter frees the parse output on every return path.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* p) { gumbo_destroy_output(&kGumboDefaultOptions, p); });
  // A null parse result leaves both lists empty.
  if (parsed) walk(parsed->document, out);
  return out;
}

}  // namespace lensdeck::codegen
