/*
 * Checks `lookup_asset` against the generated fixture table. It covers which entry and MIME type
 * each path resolves to (including the fall-backs, dot and separator handling, and hostile or huge
 * paths) and that files other than pages borrow the table's bytes while pages own theirs. It also
 * checks how an HTML answer's policy is assembled from the configured map, the table's global and
 * per-page hashes and fresh nonces. Expected bodies are read from the fixture directory through
 * `file`, so the table and those files must agree. Most tests go through `lookup`, which uses one
 * shared configured map with modification allowed; policy texts are checked through the
 * test-support helpers `directives` and `directive_map`.
 */
#include "platform/webapp/assets/asset_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/webapp/assets/generated_asset_table.hpp"
#include "platform/webapp/assets/test_support.hpp"

namespace platform::webapp {
namespace {

using testing::directive_map;
using testing::directives;
using testing::fixture_dir;
using testing::read_file;

// Handed to `default_csp_map`; the policy test expects this exact text back as the "report-uri"
// directive.
constexpr std::string_view kReportUri =
    "https://reports.invalid/api/7/security/?sentry_key=0123456789abcdef0123456789abcdef";

AssetTable const& table() { return platform::webapp::generated_asset_table(); }

// Built once on first use and kept for the process, so its address stays valid; the settings test
// stores that address in its list of asks.
CspMap const& configured() {
  static CspMap const map = default_csp_map(kReportUri);
  return map;
}

std::optional<Asset> lookup(std::string_view path, CspMap const& map = configured(),
                            bool allow = true) {
  return lookup_asset(table(), map, allow, path);
}

// Keys start with "/", which is stripped so the rest is relative to the fixture directory:
// "/index.html" reads "index.html" there.
std::string file(std::string_view key) { return read_file(fixture_dir() / key.substr(1)); }

// Separates parts with single spaces and adds none at either end: {"a", "b"} gives "a b", and an
// empty list gives "".
std::string join(std::vector<std::string> const& parts) {
  std::string out;
  for (std::string const& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Copied in table order, because expectations compare whole joined strings and so depend on the
// order.
std::vector<std::string> global_hashes() {
  return {table().global_script_hashes.begin(), table().global_script_hashes.end()};
}

struct Case {
  std::string path;
  std::string key;  // the entry whose content answers
  std::string mime;
};

// The trace shows at most 80 bytes of the path, so megabyte paths stay readable. A policy is
// expected exactly when the answering key is a page, even if the request named another type:
// "/missing.svg" is answered by the start page and carries a policy.
void expect_answer(Case const& c) {
  SCOPED_TRACE("path \"" + c.path.substr(0, 80) + "\" (" + std::to_string(c.path.size()) +
               " bytes)");
  auto const answer = lookup(c.path);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), file(c.key));
  EXPECT_EQ(answer->mime, c.mime);
  EXPECT_EQ(answer->csp.has_value(), c.key.ends_with(".html"));
}

// Fall-back example: "/docs/" loses its trailing "/" and becomes key "docs"; neither "docs" nor
// "docs.html" exists, so "docs/index.html" answers. A query is not stripped by the lookup, so
// "?v=1" stays in the key and only the start page matches. Keys are case-sensitive, so
// "/ASSETS/..." misses. "%2541" decodes once, to the literal "%41".
TEST(AssetLookup, ResolvesPathsToEntriesAndTypes) {
  std::string const js = "/assets/index-Fx7pQ2aB.js";
  std::vector<Case> const cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {js, js, "text/javascript"},
      {js + "?v=1", "/index.html", "text/html"},
      {"dash/127.0.0.1/3000/console", "/index.html", "text/html"},
      {"/icons/new%2Dtab.svg", "/icons/new-tab.svg", "image/svg+xml"},
      {js + ".map", js + ".map", "text/html"},
      {"/assets/file_icons-Tn4Vb8Xc.wasm", "/assets/file_icons-Tn4Vb8Xc.wasm", "application/wasm"},
      {"/fonts/Tiny.ttf", "/fonts/Tiny.ttf", "application/font-sfnt"},
      {"/fonts/Tiny.otf", "/fonts/Tiny.otf", "application/font-sfnt"},
      {"/fonts/Tiny.woff", "/fonts/Tiny.woff", "application/font-woff"},
      {"/fonts/Tiny.woff2", "/fonts/Tiny.woff2", "application/font-woff"},
      {"/bg.webp", "/bg.webp", "image/webp"},
      {"/assets/index-Qm3kT9zW.css", "/assets/index-Qm3kT9zW.css", "text/css"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},  // starts with "<?xml"
      {"/icons/3.svg", "/icons/3.svg", "image/svg+xml"},
      {"/data.json", "/data.json", "application/json"},
      {"/odd%20name.txt", "/odd name.txt", "text/plain"},
      {"/assets/bom-Ij90Kl12.js", "/assets/bom-Ij90Kl12.js", "text/javascript"},
      // Fall-backs: path + ".html", path + "/index.html", then the start page.
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/missing.svg", "/index.html", "image/svg+xml"},
      {"/ASSETS/index-Fx7pQ2aB.js", "/index.html", "text/html"},
      // Separators and dot components.
      {"assets//index-Fx7pQ2aB.js", js, "text/javascript"},
      {"assets\\index-Fx7pQ2aB.js", js, "text/javascript"},
      {"./assets/index-Fx7pQ2aB.js", js, "text/javascript"},
      {"/./assets/./index-Fx7pQ2aB.js", js, "text/javascript"},
      {"%2Fassets%2Findex-Fx7pQ2aB.js", js, "text/javascript"},
      {"%5Cassets%5Cindex-Fx7pQ2aB.js", js, "text/javascript"},
      {"/bg%2ewebp", "/bg.webp", "image/webp"},
      // Paths that look plain for a stretch and are not.
      {"/assets//index-Fx7pQ2aB.js", js, "text/javascript"},
      {"/assets/index-Fx7pQ2a%42.js", js, "text/javascript"},
      {js + "/.", js, "text/html"},  // typed by the requested path, which ends in "."
      {"/assets/.", "/index.html", "text/html"},
      {"/assets/index-Fx7pQ2aB\\x.js", "/index.html", "text/html"},
      // A name that reads as an escape is reached only through its own escape.
      {"/pct%41.txt", "/index.html", "text/html"},
      {"/pct%2541.txt", "/pct%41.txt", "text/plain"},
  };
  for (Case const& c : cases) expect_answer(c);
}

// A trailing "\" run shows separators collapsing: over a million empty components are dropped and
// only "bg.webp" remains as the key.
TEST(AssetLookup, HostilePathsGetTheStartPageOrTheirEntry) {
  std::string const index = "/index.html";
  std::vector<Case> const cases = {
      // ".." stays a component, so it can only miss, never climb.
      {"/assets/../bg.webp", index, "text/html"},
      {"/%2e%2e/bg.webp", index, "text/html"},
      {"..\\bg.webp", index, "text/html"},
      {"/../index.html", index, "text/html"},
      // A NUL byte, escaped or raw, is part of the key and does not end it.
      {"/bg.webp%00", index, "text/html"},
      {std::string("/bg.webp\0", 9), index, "text/html"},
      {std::string("\0", 1), index, "text/html"},
      // Invalid escapes stay literal; invalid UTF-8 becomes U+FFFD.
      {"/%", index, "text/html"},
      {"/%4", index, "text/html"},
      {"/%zz", index, "text/html"},
      {"/bg.webp%", index, "text/html"},
      {"/%FF%FE", index, "text/html"},
      {"/\xff\xfe", index, "text/html"},
      {"/caf\xc3", index, "text/html"},
      {"/%ED%A0%80", index, "text/html"},
      // A megabyte of path.
      {"/" + std::string(1 << 20, 'a'), index, "text/html"},
      {std::string(1 << 20, '%'), index, "text/html"},
      {std::string(1 << 20, '/'), index, "text/html"},
      {std::string(1 << 20, '\\') + "bg.webp", "/bg.webp", "image/webp"},
  };
  for (Case const& c : cases) expect_answer(c);
  // 262144 escapes of a byte that cannot start UTF-8, each becoming U+FFFD after decoding: a long
  // key of replacement characters that no entry matches.
  std::string escaped_ff;
  for (int i = 0; i < (1 << 18); ++i) escaped_ff += "%ff";
  expect_answer({escaped_ff, index, "text/html"});
  // 262144 ".." components are all kept in the key, so this misses and falls back to the start
  // page instead of reaching "/bg.webp".
  std::string climbs;
  for (int i = 0; i < (1 << 18); ++i) climbs += "../";
  expect_answer({climbs + "bg.webp", index, "text/html"});
}

// An empty table lacks "/index.html", so even the last fall-back misses and no answer is given.
TEST(AssetLookup, YieldsNothingWithoutAStartPage) {
  EXPECT_FALSE(lookup_asset(AssetTable{}, configured(), true, "/").has_value());
  EXPECT_FALSE(lookup_asset(AssetTable{}, configured(), true, "/index.html").has_value());
}

// Equal data pointers show the answer refers to the entry's bytes rather than a copy; a page
// answer owns its rebuilt text instead.
TEST(AssetLookup, FilesOtherThanPagesAreAnsweredWithTheTablesOwnBytes) {
  for (std::string_view key : {"/bg.webp", "/assets/index-Fx7pQ2aB.js", "/favicon.svg"}) {
    SCOPED_TRACE(key);
    AssetEntry const* entry = table().find(key);
    ASSERT_NE(entry, nullptr);
    auto const answer = lookup(key);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->body_is_static());
    EXPECT_EQ(static_cast<void const*>(answer->body().data()), entry->data);
    EXPECT_EQ(answer->body().size(), entry->size);
  }
  auto const page = lookup("/");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->body_is_static());
}

TEST(AssetLookup, AnOwnedBodyStaysValidWhenItsAnswerMoves) {
  // A short text lives inside its string object, which a move leaves behind.
  for (std::string const& text : {std::string("<p>"), std::string(4096, 'x')}) {
    std::vector<Asset> answers;
    answers.push_back(Asset::owned(text, "text/html", std::nullopt));
    for (int i = 0; i < 16; ++i) answers.push_back(std::move(answers.back()));  // and regrows
    // Move-assigning over a borrowed answer switches the body from a view to an owned string.
    Asset last = Asset::borrowed("other", "text/plain");
    last = std::move(answers.back());
    EXPECT_EQ(last.body(), text);
    EXPECT_EQ(last.take_body(), text);
    EXPECT_EQ(last.body(), "");
  }
}

// "\xEF\xBF\xBD" is the UTF-8 form of U+FFFD; the fixture page's invalid bytes must each come out
// as one.
TEST(AssetLookup, ReplacesInvalidUtf8OfPages) {
  auto const answer = lookup("/broken.html");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->body().find("caf\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD end"),
            std::string::npos);
}

// "/inline.html" is excluded from the suffix check because its own script hashes follow the global
// ones. "/missing.svg" and the "dash/..." path are answered by the start page, so they also carry
// a policy.
TEST(AssetLookupPolicy, EveryHtmlAnswerListsEachConfiguredDirectiveOnce) {
  std::vector<std::string> expected_names;
  for (auto const& [name, sources] : configured()) expected_names.push_back(name);
  std::sort(expected_names.begin(), expected_names.end());
  ASSERT_EQ(expected_names.size(), 8u);

  for (std::string_view path : {"/", "/about", "/docs/", "/broken.html", "/nonce.html",
                                "/inline.html", "/missing.svg", "dash/127.0.0.1/3000/calls"}) {
    SCOPED_TRACE(path);
    auto const answer = lookup(path);
    ASSERT_TRUE(answer && answer->csp);
    std::vector<std::string> names;
    for (auto const& [name, sources] : directives(*answer->csp)) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected_names);

    auto const policy = directive_map(*answer->csp);
    EXPECT_EQ(policy.at("report-uri"), kReportUri);
    EXPECT_EQ(policy.at("connect-src"),
              "'self' http://127.0.0.1 http://127.0.0.1:* ws://localhost:5174/ ipc: "
              "http://ipc.localhost");
    EXPECT_EQ(policy.at("object-src"), "'none'");
    EXPECT_TRUE(policy.at("script-src").ends_with(join(global_hashes())) || path == "/inline.html");
  }
}

// The start page has no placeholders and no style hashes, so "style-src" keeps its configured
// sources; "'self'" is already listed there and is not added again.
TEST(AssetLookupPolicy, StartPageGetsTheGlobalScriptHashesAndNothingElse) {
  auto const answer = lookup("/");
  ASSERT_TRUE(answer && answer->csp);
  auto const policy = directive_map(*answer->csp);
  EXPECT_EQ(policy.at("script-src"), "'self' 'wasm-unsafe-eval' " + join(global_hashes()));
  EXPECT_EQ(policy.at("style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(policy.at("default-src"), "'self'");
  EXPECT_EQ(answer->body(), file("/index.html"));
}

TEST(AssetLookupPolicy, InlineScriptAndStyleHashesFollowTheGlobalOnes) {
  auto const answer = lookup("/inline.html");
  ASSERT_TRUE(answer && answer->csp);
  PageHashes const* page = table().page("/inline.html");
  ASSERT_NE(page, nullptr);
  std::vector<std::string> scripts = global_hashes();
  scripts.insert(scripts.end(), page->script_hashes().begin(), page->script_hashes().end());
  std::vector<std::string> const styles(page->style_hashes().begin(), page->style_hashes().end());
  ASSERT_EQ(styles.size(), 1u);

  auto const policy = directive_map(*answer->csp);
  EXPECT_EQ(policy.at("script-src"), "'self' 'wasm-unsafe-eval' " + join(scripts));
  EXPECT_EQ(policy.at("style-src"), "'self' 'unsafe-inline' " + join(styles));
  EXPECT_EQ(answer->body(), file("/inline.html"));
}

// Collects each `nonce` attribute value in page order. The iterator runs over the view's own
// bounds, so it needs no terminating NUL.
std::vector<std::string> nonces_in(std::string_view page) {
  std::vector<std::string> out;
  std::regex const attribute("nonce=\"([^\"]*)\"");
  for (std::cregex_iterator it(page.data(), page.data() + page.size(), attribute), end; it != end;
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The round trip through `from_chars` and `to_string` shows each nonce is plain decimal, without
// sign, leading zeros or trailing text. Script nonces enter "script-src" in page order, ahead of
// the global hashes.
TEST(AssetLookupPolicy, PlaceholdersBecomeFreshNoncesInPageOrder) {
  auto const first = lookup("/nonce.html");
  auto const second = lookup("/nonce.html");
  ASSERT_TRUE(first && first->csp && second && second->csp);

  // The page carries two script placeholders, then a style placeholder between them.
  std::vector<std::string> const nonces = nonces_in(first->body());
  ASSERT_EQ(nonces.size(), 3u);
  for (std::string const& n : nonces) {
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
    EXPECT_TRUE(ec == std::errc{} && end == n.data() + n.size()) << n;
    EXPECT_EQ(std::to_string(value), n);
  }
  EXPECT_EQ(first->body().find("__LENSDECK_"), std::string::npos);
  std::string const script0 = nonces[0], style = nonces[1], script1 = nonces[2];

  auto const policy = directive_map(*first->csp);
  EXPECT_EQ(policy.at("script-src"), "'self' 'wasm-unsafe-eval' 'nonce-" + script0 + "' 'nonce-" +
                                         script1 + "' " + join(global_hashes()));
  EXPECT_EQ(policy.at("style-src"), "'self' 'unsafe-inline' 'nonce-" + style + "'");

  EXPECT_NE(nonces_in(second->body()), nonces);
  std::string page = file("/nonce.html");
  for (std::string const& n : nonces) {
    std::size_t const at = page.find("__LENSDECK_");
    // Replaces each placeholder, from "__LENSDECK_" through the "__" just before its closing
    // quote: for the script placeholder, the match sits 23 bytes in, so the length is 23 + 2 = 25.
    page.replace(at, page.find("__\"", at) + 2 - at, n);
  }
  EXPECT_EQ(first->body(), page);
}

// With modification off, the policy must equal the configured map's own text exactly, with no
// hashes and no "'self'" added.
TEST(AssetLookupPolicy, WithoutModificationThePolicyAndPageStayAsConfigured) {
  for (std::string_view path : {"/", "/nonce.html", "/inline.html"}) {
    auto const answer = lookup(path, configured(), false);
    ASSERT_TRUE(answer && answer->csp);
    EXPECT_EQ(*answer->csp, to_policy_text(configured()));
  }
  EXPECT_EQ(lookup("/nonce.html", configured(), false)->body(), file("/nonce.html"));
}

TEST(AssetLookupPolicy, ScriptSourcesGetSelfOnceAndThenTheHashes) {
  std::string const hashes = join(global_hashes());
  using List = std::vector<std::string>;
  struct Form {
    std::optional<CspSources> script_src;
    std::string expected;
  };
  std::vector<Form> const forms = {
      {CspSources{"'self' 'wasm-unsafe-eval'"}, "'self' 'wasm-unsafe-eval' " + hashes},
      {CspSources{"'wasm-unsafe-eval' 'self'"}, "'wasm-unsafe-eval' 'self' " + hashes},
      {CspSources{"'self'"}, "'self' " + hashes},
      {CspSources{"'none'"}, "'none' 'self' " + hashes},
      {CspSources{"https://x.invalid/'self'"}, "https://x.invalid/'self' 'self' " + hashes},
      {CspSources{""}, "'self' " + hashes},
      {CspSources{List{"'self'", "'wasm-unsafe-eval'"}}, "'self' 'wasm-unsafe-eval' " + hashes},
      {CspSources{List{"'wasm-unsafe-eval'"}}, "'wasm-unsafe-eval' 'self' " + hashes},
      {CspSources{List{}}, "'self' " + hashes},
      {std::nullopt, "'self' " + hashes},
  };
  for (Form const& form : forms) {
    CspMap map = configured();
    map.erase("script-src");
    if (form.script_src) map.emplace("script-src", *form.script_src);
    auto const answer = lookup("/", map);
    ASSERT_TRUE(answer && answer->csp);
    auto const policy = directives(*answer->csp);
    EXPECT_EQ(std::count_if(policy.begin(), policy.end(),
                            [](auto const& d) { return d.first == "script-src"; }),
              1);
    EXPECT_EQ(directive_map(*answer->csp).at("script-src"), form.expected);
    EXPECT_EQ(policy.size(), 8u);
  }
}

// Two rounds, alternating maps and flags for the same pages, so that kept page state from one ask
// is reused only when the settings match and is rebuilt otherwise.
TEST(AssetLookupPolicy, EachAnswerFollowsTheSettingsItIsAskedWith) {
  // Pages keep what their answers share; asking with other settings must not get a stale one.
  CspMap other = configured();
  other.at("script-src") = CspSources{"'none'"};
  std::string const hashes = join(global_hashes());
  struct Ask {
    CspMap const* map;
    bool allow;
    std::string script_src;
  };
  std::vector<Ask> const asks = {
      {&configured(), true, "'self' 'wasm-unsafe-eval' " + hashes},
      {&other, true, "'none' 'self' " + hashes},
      {&configured(), false, "'self' 'wasm-unsafe-eval'"},
      {&other, false, "'none'"},
  };
  for (int round = 0; round < 2; ++round) {
    for (std::string_view path : {"/", "/about"}) {
      for (Ask const& ask : asks) {
        SCOPED_TRACE(std::string(path) + " " + ask.script_src.substr(0, 30));
        auto const answer = lookup(path, *ask.map, ask.allow);
        ASSERT_TRUE(answer && answer->csp);
        EXPECT_EQ(directive_map(*answer->csp).at("script-src"), ask.script_src);
      }
    }
  }
}

// Four threads fill disjoint slots t, t + 4 and so on; since 4 is even, threads 0 and 2 ask only
// for "/" and threads 1 and 3 only for "/nonce.html". The reads start only after every join.
TEST(AssetLookupPolicy, PagesAnsweredFromManyThreadsAtOnceAreWhole) {
  // A map of its own, so that the threads race on the pages' first answers.
  CspMap map = configured();
  map.at("img-src") = CspSources{"'self' data:"};
  std::string const start_page = file("/index.html");
  std::vector<std::optional<Asset>> answers(4 * 64);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < answers.size(); i += 4) {
        answers[i] = lookup(i % 2 == 0 ? "/" : "/nonce.html", map);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  // Asked after the threads finish, with the same map, so it reflects the state they built
  // together.
  auto const expected = lookup("/", map);
  ASSERT_TRUE(expected && expected->csp);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i] && answers[i]->csp) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(*answers[i]->csp, *expected->csp) << i;
      EXPECT_EQ(answers[i]->body(), start_page) << i;
      continue;
    }
    std::vector<std::string> const nonces = nonces_in(answers[i]->body());
    ASSERT_EQ(nonces.size(), 3u) << i;
    for (std::string const& n : nonces) {
      EXPECT_NE(answers[i]->csp->find("'nonce-" + n + "'"), std::string::npos) << i;
    }
    EXPECT_EQ(directive_map(*answers[i]->csp).at("img-src"), "'self' data:") << i;
  }
}

}  // namespace
}  // namespace platform::webapp
