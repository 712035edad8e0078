/*
 * Unit tests for the parser, the serializer and the pathname setter, checked against literal
 * expected strings. Each case parses an input and compares href() and every component view. The
 * setter tests change one Url step by step, so each step starts from the href the previous step
 * left. `parsed` is the shared helper: it records a parse failure but returns a fallback URL so
 * later expectations still run. Further tests cover bytes that are not UTF-8, rejected inputs,
 * copies and moves that own their buffers, and the Punycode label length limit.
 */
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using platform::url::parse;
using platform::url::Url;

namespace {

Url parsed(std::string_view input) {
  auto url = parse(input);
  EXPECT_TRUE(url.has_value()) << input << ": " << url.error().message;
  // On failure the test goes on with the "x:" URL, so the following expectations fail instead of
  // the test crashing. parse("x:") is evaluated even when `url` holds a value.
  return url.value_or(*parse("x:"));
}

TEST(Url, ComponentsAndPathOffset) {
  const struct {
    std::string_view input, href, scheme, username, password, host;
    // std::nullopt stands for both an absent port and a special scheme's default port.
    std::optional<std::uint16_t> port;
    std::string_view path, query, fragment;
    bool has_host, opaque;
  } cases[] = {
      {"HTTP://u:p@EXAMPLE.com:8080/a/../b?q=1#f", "http://u:p@example.com:8080/b?q=1#f", "http",
       "u", "p", "example.com", 8080, "/b", "q=1", "f", true, false},
      {"https://h:443", "https://h/", "https", "", "", "h", std::nullopt, "/", "", "", true, false},
      {"foo://[::1]:0/?#", "foo://[::1]:0/?#", "foo", "", "", "[::1]", 0, "/", "", "", true, false},
      {"foo://", "foo://", "foo", "", "", "", std::nullopt, "", "", "", true, false},
      {"foo:/.//x", "foo:/.//x", "foo", "", "", "", std::nullopt, "//x", "", "", false, false},
      {"foo:/a/..//x", "foo:/.//x", "foo", "", "", "", std::nullopt, "//x", "", "", false, false},
      {"mailto:a b ?c", "mailto:a b%20?c", "mailto", "", "", "", std::nullopt, "a b%20", "c", "",
       false, true},
      {"file:///C|/x/../..", "file:///C:/", "file", "", "", "", std::nullopt, "/C:/", "", "", true,
       false},
      {"file://LOCALHOST/x", "file:///x", "file", "", "", "", std::nullopt, "/x", "", "", true,
       false},
      {"http://0x7f.1/", "http://127.0.0.1/", "http", "", "", "127.0.0.1", std::nullopt, "/", "",
       "", true, false},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "http", "", "",
       "[::ffff:102:304]", std::nullopt, "/", "", "", true, false},
      {"http://:@h/", "http://h/", "http", "", "", "h", std::nullopt, "/", "", "", true, false},
      {"http://:p@h/", "http://:p@h/", "http", "", "p", "h", std::nullopt, "/", "", "", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = parsed(c.input);
    EXPECT_EQ(url.href(), c.href);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.username(), c.username);
    EXPECT_EQ(url.password(), c.password);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.query(), c.query);
    EXPECT_EQ(url.fragment(), c.fragment);
    EXPECT_EQ(url.has_host(), c.has_host);
    EXPECT_EQ(url.has_opaque_path(), c.opaque);
    // In "foo:/.//x" the path "//x" starts at offset 6, after the inserted "/.", so path_start()
    // must point past that prefix.
    EXPECT_EQ(url.href().substr(url.path_start(), url.path().size()), url.path());
  }
}

// Bytes that are not UTF-8 count as U+FFFD: escaped where they are percent-encoded, and a
// failure in a domain, where U+FFFD is disallowed.
TEST(Url, InvalidUtf8) {
  // Each invalid sequence becomes one U+FFFD, written as %EF%BF%BD. That includes a lone 0xFF and
  // the truncated 0xC3 and 0xE2 0x82 sequences.
  EXPECT_EQ(parsed("http://h/\xff?\xC3#\xE2\x82").href(), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  // The truncated four-byte sequence in the opaque host gives one replacement. The encoded
  // surrogate ED A0 80 gives three, one per byte.
  EXPECT_EQ(parsed("foo://h\xF0\x9F/\xED\xA0\x80").href(),
            "foo://h%EF%BF%BD/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse("http://h\xff/"));
  // A percent-encoded invalid byte also fails in a special host, because the host is
  // percent-decoded before domain to ASCII.
  EXPECT_FALSE(parse("http://h%ff/"));
  EXPECT_EQ(parsed("http://%C3%A9.example/").host(), "xn--9ca.example");
}

TEST(Url, Failures) {
  // The inputs include empty or blank text, a scheme starting with a digit, no colon, no scheme,
  // and an empty special host. Also credentials without a host, a port above 65535, non-digit
  // ports, an unclosed IPv6 address, an IPv4 part over 255 and a space in a domain.
  for (std::string_view input : {"", "  ", "1http://h", "http", "//h/p", "http://", "http://u@",
                                 "http://u@/", "http://h:65536/", "http://h:1a/", "foo://h:x/",
                                 "http://[::1/", "http://1.2.3.256/", "http://a b/"}) {
    const auto url = parse(input);
    ASSERT_FALSE(url.has_value()) << input << " gave " << url->href();
    // Every failure must carry a non-empty message.
    EXPECT_FALSE(url.error().message.empty());
  }
}

TEST(Url, PathnameSetterKeepsTheRest) {
  Url url = parsed("app://localhost/index.html?mode=x#top");
  // With a host, a value lacking its leading "/" gains one, and the "//" inside the path is kept
  // as it is.
  ASSERT_TRUE(url.set_pathname("dash//127.0.0.1/4000"));
  EXPECT_EQ(url.href(), "app://localhost/dash//127.0.0.1/4000?mode=x#top");
  EXPECT_EQ(url.path(), "/dash//127.0.0.1/4000");
  EXPECT_EQ(url.query(), "mode=x");
  EXPECT_EQ(url.fragment(), "top");
  // "." and ".." segments are resolved. Space, '?' and '#' are percent-encoded so they cannot
  // start a query or a fragment.
  ASSERT_TRUE(url.set_pathname("/a b/./c/../d?#"));
  EXPECT_EQ(url.href(), "app://localhost/a%20b/d%3F%23?mode=x#top");
  ASSERT_TRUE(url.set_pathname(""));
  EXPECT_EQ(url.href(), "app://localhost?mode=x#top");
  // With an empty path, the path begins right after the authority, at offset 15.
  EXPECT_EQ(url.path_start(), std::string_view("app://localhost").size());

  Url special = parsed("http://h:81/x#f");
  // In a special scheme the backslash separates segments, tab and newline are removed, and the
  // non-default port 81 stays.
  ASSERT_TRUE(special.set_pathname("\\y\t\n"));
  EXPECT_EQ(special.href(), "http://h:81/y#f");
  EXPECT_EQ(special.port(), 81);
}

TEST(Url, PathnameSetterOnUrlsWithoutHost) {
  Url url = parsed("foo:/a?q");
  ASSERT_TRUE(url.set_pathname("//x"));
  // Without a host, a path starting with "//" gets a "/." prefix in href so it is not read as a
  // host. path() still returns "//x".
  EXPECT_EQ(url.href(), "foo:/.//x?q");
  EXPECT_EQ(url.path(), "//x");
  ASSERT_TRUE(url.set_pathname("y"));
  EXPECT_EQ(url.href(), "foo:/y?q");
  ASSERT_TRUE(url.set_pathname(""));
  // Here an empty value leaves "/", unlike the URL with a host above, whose path became empty.
  EXPECT_EQ(url.href(), "foo:/?q");

  Url opaque = parsed("mailto:someone?x");
  // An opaque path refuses the setter, and href stays unchanged.
  EXPECT_FALSE(opaque.set_pathname("/other"));
  EXPECT_EQ(opaque.href(), "mailto:someone?x");
}

TEST(Url, PathnameSetterOnFileUrls) {
  Url url = parsed("file:///C:/dir/file");
  ASSERT_TRUE(url.set_pathname("/D|/../.."));
  // "D|" as the first segment becomes the drive letter "D:", and the ".." segments never remove
  // it.
  EXPECT_EQ(url.href(), "file:///D:/");
  ASSERT_TRUE(url.set_pathname("x/D|"));
  // "D|" that is not the first segment stays as written.
  EXPECT_EQ(url.href(), "file:///x/D|");
}

// Components stay views into the one buffer when the URL is copied and moved.
TEST(Url, CopiesOwnTheirBuffer) {
  std::optional<Url> original = parsed("https://user@example.org/path?query#fragment");
  const Url copy = *original;
  Url moved = std::move(*original);
  // Destroying the original before the reads means the copy's and the moved URL's views must point
  // into buffers of their own.
  original.reset();
  EXPECT_EQ(copy.host(), "example.org");
  EXPECT_EQ(moved.path(), "/path");
  EXPECT_EQ(copy.fragment(), "fragment");
}

}  // namespace

namespace {

std::string cjk_label(std::size_t length) {
  std::string s;
  for (std::size_t i = 0; i < length; ++i) {
    // Consecutive code points from U+4E00, each written as three UTF-8 bytes. Even for 1025 of
    // them the highest is U+5200, still three bytes.
    const auto c = static_cast<char32_t>(0x4E00 + i);
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Punycode's cost grows with the square of a label, so a label that needs it may have at most
// 1024 code points; ASCII labels have no limit.
TEST(Url, PunycodeLabelLimit) {
  EXPECT_TRUE(parse("http://" + cjk_label(1024) + "/"));
  // The 1025th code point pushes the label past the limit, so this host fails while the
  // 1024-code-point label above parses.
  EXPECT_FALSE(parse("http://" + cjk_label(1025) + "/"));
  EXPECT_TRUE(parse("http://" + std::string(5000, 'a') + "/"));
}

}  // namespace
