/*
 * Tests html_hashes. The first test checks csp_hash_source against the standard SHA-256 digests of
 * "" and "abc". The second test runs a table of pages through inline_hashes. Its expected values
 * come from csp_hash_source, so it checks which texts are found and in what order, given that the
 * hashing is right.
 */
#include "clients/desktop/codegen/asset_gen/html_hashes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lensdeck::codegen {
namespace {

using Sources = std::vector<std::string>;

TEST(HtmlHashes, HashSourceIsSha256InStandardBase64) {
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(HtmlHashes, FindsInlineScriptsAndStylesInDocumentOrder) {
  struct Case {
    std::string html;
    Sources scripts;  // texts whose hashes are expected
    Sources styles;
  };
  // The cases cover a page without inline content, an external script with a stylesheet link, a
  // module script after the body tag, raw text, CR LF, an empty script, a template and deep
  // nesting.
  std::vector<Case> const cases = {
      {"<!doctype html><p>no inline content</p>", {}, {}},
      {"<script src=/a.js></script><link rel=stylesheet href=/a.css>", {}, {}},
      {"<script>a()</script><style>p{}</style><body><script type=module>b()</script>",
       {"a()", "b()"},
       {"p{}"}},
      // Raw text: character references stay as written, markup inside is text.
      {"<script>if (a &lt; b && c) x('<p>')</script>", {"if (a &lt; b && c) x('<p>')"}, {}},
      // The parser turns CR LF into LF before the browser hashes the text.
      {"<script>a()\r\nb()</script>", {"a()\nb()"}, {}},
      {"<script></script>", {""}, {}},
      {"<template><style>.t{}</style></template>", {}, {".t{}"}},
      {"<div><div><script>deep()</script></div></div>", {"deep()"}, {}},
  };
  for (Case const& c : cases) {
    // Each failure message names the page that caused it.
    SCOPED_TRACE(c.html);
    InlineHashes const found = inline_hashes(c.html);
    Sources expected_scripts, expected_styles;
    // The scripts and styles are compared as separate lists, so order matters only within each
    // kind.
    for (auto const& s : c.scripts) expected_scripts.push_back(csp_hash_source(s));
    for (auto const& s : c.styles) expected_styles.push_back(csp_hash_source(s));
    EXPECT_EQ(found.scripts, expected_scripts);
    EXPECT_EQ(found.styles, expected_styles);
  }
}

}  // namespace
}  // namespace lensdeck::codegen
