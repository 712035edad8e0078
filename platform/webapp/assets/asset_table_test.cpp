/*
 * Checks the generated asset table against the fixture folder it was built from: every file is
 * present byte for byte, each entry carries the MIME type a request of its own key would get, keys
 * absent from the table never match, and the script and page hash lists hold the expected policy
 * sources. The known digests are pinned here and, outside Windows, recomputed with openssl so the
 * pins cannot go stale.
 */
#include "platform/webapp/assets/asset_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "platform/webapp/assets/generated_asset_table.hpp"
#include "platform/webapp/assets/mime.hpp"
#include "platform/webapp/assets/test_support.hpp"

namespace platform::webapp {
namespace {

using testing::fixture_dir;
using testing::openssl_hash_source;
using testing::openssl_hash_source_of_text;
using testing::read_file;

AssetTable const& table() { return platform::webapp::generated_asset_table(); }

// Views the stored bytes as chars so they compare directly with a file read as a string; the size,
// not a terminator, bounds the view.
std::string_view bytes_of(AssetEntry const& e) {
  return {reinterpret_cast<char const*>(e.data), e.size};
}

TEST(AssetTable, HoldsEveryFileOfTheFolderByteForByte) {
  std::set<std::string> on_disk;
  for (auto const& f : std::filesystem::recursive_directory_iterator(fixture_dir())) {
    if (f.is_regular_file()) {
      // Keys are built as the table's are: a leading "/" plus the folder-relative path with
      // forward slashes, so the sets compare on any platform.
      on_disk.insert("/" + f.path().lexically_relative(fixture_dir()).generic_string());
    }
  }
  std::set<std::string> in_table;
  for (AssetEntry const& e : table().entries) in_table.emplace(e.key);
  // Comparing sets catches both a file missing from the table and an entry with no file behind it.
  EXPECT_EQ(in_table, on_disk);

  for (std::string const& key : on_disk) {
    AssetEntry const* e = table().find(key);
    ASSERT_NE(e, nullptr) << key;
    EXPECT_EQ(e->key, key);
    // substr(1) drops the leading "/" so the path joins the fixture folder instead of replacing
    // it.
    EXPECT_EQ(bytes_of(*e), read_file(fixture_dir() / key.substr(1))) << key;
  }
}

// The generator types each entry for a request of its own key; a key that the lookup would
// decode first ("%") carries no type, so that such a request takes the long way.
TEST(AssetTable, EntriesCarryTheTypeOfARequestOfTheirOwnKey) {
  for (AssetEntry const& e : table().entries) {
    // The one fixture key holding "%" must have an empty type; every other key a non-empty one
    // equal to mime_type of its bytes and its key without "/".
    if (e.key == "/pct%41.txt") {
      EXPECT_EQ(e.mime, "");
    } else {
      EXPECT_EQ(e.mime, mime_type(bytes_of(e), e.key.substr(1))) << e.key;
      EXPECT_FALSE(e.mime.empty()) << e.key;
    }
  }
  EXPECT_EQ(table().find("/favicon.svg")->mime, "image/svg+xml");
  EXPECT_EQ(table().find("/odd name.txt")->mime, "text/plain");
}

TEST(AssetTable, KeysOutsideTheTableNeverMatch) {
  // Fixed misses cover the empty key, a missing "/", a case change, a trailing slash, an embedded
  // NUL (the 12-byte string keeps it) and a 10000-byte key.
  std::vector<std::string> misses = {"",
                                     "/",
                                     "index.html",
                                     "/INDEX.HTML",
                                     "/index.htm",
                                     "/index.html/",
                                     std::string("/index.html\0", 12),
                                     std::string(10000, 'x')};
  for (AssetEntry const& e : table().entries) {
    std::string const key(e.key);
    misses.push_back(key + "x");
    misses.push_back(key.substr(0, key.size() - 1));
    std::string changed = key;
    // XOR with 0x20 flips the case of an ASCII letter, so "/a.js" becomes "/a.jS".
    changed.back() = static_cast<char>(changed.back() ^ 0x20);
    misses.push_back(changed);
  }
  std::set<std::string_view> keys;
  for (AssetEntry const& e : table().entries) keys.insert(e.key);
  for (std::string const& key : misses) {
    // A variant that happens to be a real key, as a truncation can be, is skipped rather than
    // expected to miss.
    if (!keys.contains(key)) {
      EXPECT_EQ(table().find(key), nullptr) << key;
    }
  }
  EXPECT_EQ(AssetTable{}.find("/index.html"), nullptr);
}

// Hash sources of the fixture's scripts and of inline texts, as openssl computes them. Where
// openssl runs (not under Windows), each is checked against it again, so that a changed fixture
// cannot leave a stale digest here.
struct KnownHash {
  std::string_view bytes_of;  // a fixture file's key, or an inline text
  std::string_view source;
};

// Listed in the order global_script_hashes must have: keys sorted ignoring case, which puts "Zeta"
// after "index".
constexpr KnownHash kScriptFiles[] = {
    {"/assets/alpha-Ab12Cd34.js", "'sha256-Ly2KtkU4likOQKAH8d+WHMYAQGLIagoeZIDoziAaWKo='"},
    {"/assets/bom-Ij90Kl12.js", "'sha256-/PdcLue6OynjK8gbgPVWxZBSgi1MUW93VzUa3EWp3fs='"},
    {"/assets/index-Fx7pQ2aB.js", "'sha256-aBmf8vu2qm0I7goKVBI9YZT9XkDM8AredUUVZ5ubpdA='"},
    {"/assets/Zeta-Ef56Gh78.js", "'sha256-MrSyG8NShbg+6VR481rGk69GOk9SA0kkF83bFDS4h7Y='"},
};
constexpr KnownHash kInlineTexts[] = {
    {"window.first = 1;", "'sha256-zNRG+3FNcAc3J2NLImWFqTeU7m72PetsptJqkxWCv0A='"},
    {"\n  window.second = 2;\n", "'sha256-+Uhw2OsHQmb5gjunxpGsxLF0GRTfmOK3ENRm9QE5D8A='"},
    {"body { color: #222; }", "'sha256-OGCn0qg4RZwgUjR7CgCbsb8PA7G2l5ZgPfY4NKoiFJI='"},
};

TEST(AssetTable, KnownHashesAreWhatOpensslComputes) {
#ifdef _WIN32
  GTEST_SKIP() << "openssl is a Linux tool here; the Linux build checks these digests";
#else
  for (const KnownHash& file : kScriptFiles) {
    EXPECT_EQ(openssl_hash_source(fixture_dir() / file.bytes_of.substr(1)), file.source)
        << file.bytes_of << " (openssl or base64 missing?)";
  }
  for (const KnownHash& text : kInlineTexts) {
    EXPECT_EQ(openssl_hash_source_of_text(text.bytes_of), text.source) << text.bytes_of;
  }
#endif
}

TEST(AssetTable, GlobalScriptHashesAreTheScriptFilesSortedIgnoringCase) {
  std::vector<std::string> expected;
  for (const KnownHash& file : kScriptFiles) expected.emplace_back(file.source);
  std::vector<std::string> const actual(table().global_script_hashes.begin(),
                                        table().global_script_hashes.end());
  // The whole list must equal the sources in kScriptFiles order, so a hash of any other file, or a
  // bytewise sort placing "Zeta" first, fails.
  EXPECT_EQ(actual, expected);
}

TEST(AssetTable, PageHashesHoldEachPagesInlineScriptsThenStyles) {
  std::vector<std::string> pages;
  for (PageHashes const& p : table().page_hashes) pages.emplace_back(p.key);
  // The expected keys are in bytewise order, which page's lower_bound relies on.
  EXPECT_EQ(pages, (std::vector<std::string>{"/about.html", "/broken.html", "/docs/index.html",
                                             "/index.html", "/inline.html", "/nonce.html"}));

  PageHashes const* start = table().page("/index.html");
  ASSERT_NE(start, nullptr);
  // A page without inline scripts or styles still has an element, with an empty span, so page
  // returns non-null.
  EXPECT_TRUE(start->hashes.empty());
  // A table key that does not end in ".html" has no element.
  EXPECT_EQ(table().page("/assets/index-Fx7pQ2aB.js"), nullptr);

  // Only the script without "src" and the module script count; the text is hashed exactly as
  // it stands between the tags.
  PageHashes const* inline_page = table().page("/inline.html");
  ASSERT_NE(inline_page, nullptr);
  std::vector<std::string> const scripts(inline_page->script_hashes().begin(),
                                         inline_page->script_hashes().end());
  std::vector<std::string> const styles(inline_page->style_hashes().begin(),
                                        inline_page->style_hashes().end());
  // The first two inline texts are scripts and the third a style, so script_count must split
  // hashes after two.
  EXPECT_EQ(scripts, (std::vector<std::string>{std::string(kInlineTexts[0].source),
                                               std::string(kInlineTexts[1].source)}));
  EXPECT_EQ(styles, (std::vector<std::string>{std::string(kInlineTexts[2].source)}));
}

}  // namespace
}  // namespace platform::webapp
