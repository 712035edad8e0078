/*
 * Builds the address set by drawing every choice from one std::mt19937_64 seeded by the caller.
 * realistic_urls picks a scheme, optional user info, a host from append_host, an optional port,
 * path segments from append_segment, and then an optional query and fragment. pick and chance turn
 * raw draws into indexes and per-mille odds, and one_of chooses from the constant tables, where a
 * repeated entry weights the choice. The engine's output is fixed by the standard, so a seed gives
 * the same list only while the number and order of draws stay unchanged; adding, dropping or
 * reordering a draw alters every later address.
 */
#include "bench/url/realistic_urls.hpp"

#include <array>
#include <random>
#include <string_view>

namespace lensdeck::bench {
namespace {

using Rng = std::mt19937_64;

// Reduces one draw modulo n to an index in [0, n), so n must be nonzero.
std::size_t pick(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }
// True when a draw in [0, 1000) falls below per_mille; for example, per_mille 300 gives true about
// 30% of the time, 0 never and 1000 always.
bool chance(Rng& rng, unsigned per_mille) { return pick(rng, 1000) < per_mille; }

// N comes from the array type, so the index always lies within the table.
template <std::size_t N>
std::string_view one_of(Rng& rng, const std::array<std::string_view, N>& items) {
  return items[pick(rng, N)];
}

// "www" fills 3 of the 12 slots and "api" fills 2, so about a quarter of the subdomains drawn are
// "www".
constexpr std::array<std::string_view, 12> kSubdomains = {
    "www", "www", "www", "api", "api", "cdn", "static", "m", "img", "docs", "shop", "auth"};

constexpr std::array<std::string_view, 40> kNames = {
    "example",   "google",    "github",  "wikipedia", "amazon",   "youtube",  "facebook",
    "reddit",    "twitter",   "netflix", "microsoft", "apple",    "mozilla",  "cloudflare",
    "jsdelivr",  "unpkg",     "gstatic", "akamaihd",  "bbc",      "nytimes",  "spiegel",
    "lemonde",   "stackshop", "news24",  "weather",   "maps-api", "my-blog",  "shop4you",
    "acme-corp", "tidepool",  "fastly",  "imgix",     "medium",   "substack", "ycombinator",
    "rust-lang", "python",    "nodejs",  "debian",    "kernel"};

// "com" fills 4 of the 14 slots, so it is drawn about 29% of the time.
constexpr std::array<std::string_view, 14> kTlds = {"com", "com",   "com",  "com", "org",
                                                    "net", "io",    "de",   "fr",  "jp",
                                                    "dev", "co.uk", "info", "app"};

// Internationalized labels and top-level domains, some with capitals that mapping lowers.
constexpr std::array<std::string_view, 12> kIdnLabels = {"b\u00fccher",
                                                         "m\u00fcnchen",
                                                         "caf\u00e9",
                                                         "stra\u00dfe",
                                                         "\u4f8b\u3048",
                                                         "\u65e5\u672c\u8a9e",
                                                         "\u043f\u0440\u0438\u043c\u0435\u0440",
                                                         "Z\u00fcrich",
                                                         "\u00e7a-va",
                                                         "\u03b5\u03bb\u03bb\u03ac\u03b4\u03b1",
                                                         "\ud55c\uad6d",
                                                         "espa\u00f1a"};
constexpr std::array<std::string_view, 6> kIdnTlds = {"de",           "com", "jp",
                                                      "\u0440\u0444", "net", "\u4e2d\u56fd"};

constexpr std::array<std::string_view, 24> kWords = {
    "index",  "about", "products", "search", "user",     "users",   "repos",  "issues",
    "static", "js",    "css",      "images", "assets",   "v1",      "v2",     "api",
    "blog",   "2024",  "news",     "wiki",   "download", "profile", "orders", "settings"};

constexpr std::array<std::string_view, 10> kFiles = {
    "index.html", "app.min.js",  "style.css",   "logo.png",  "photo_1024.jpg",
    "report.pdf", "main.js.map", "favicon.ico", "data.json", "feed.xml"};

// Path segments outside ASCII, or already escaped, as links carry them.
constexpr std::array<std::string_view, 10> kUnicodeSegments = {"caf\u00e9",
                                                               "Z\u00fcrich",
                                                               "\u6771\u4eac",
                                                               "M\u00fcnchen",
                                                               "na\u00efve",
                                                               "\u0421\u0430\u0439\u0442",
                                                               "r\u00e9sum\u00e9.pdf",
                                                               "\u00fcber-uns",
                                                               "\u2603",
                                                               "se\u00f1or"};
constexpr std::array<std::string_view, 6> kEscapedSegments = {
    "file%20name.pdf", "caf%C3%A9", "%E2%82%AC100", "a%2Fb", "100%25", "C%2B%2B"};

constexpr std::array<std::string_view, 16> kKeys = {
    "q",        "id",       "page",  "lang", "utm_source", "utm_medium", "ref",   "sort",
    "per_page", "redirect", "token", "v",    "s",          "filter",     "state", "callback"};

constexpr std::array<std::string_view, 14> kValues = {"1",
                                                      "en",
                                                      "desc",
                                                      "open",
                                                      "newsletter",
                                                      "hello%20world",
                                                      "a+b+c",
                                                      "a%40b.com",
                                                      "true",
                                                      "https%3A%2F%2Fexample.com%2Fpath%3Fx%3D1",
                                                      "%E6%97%A5%E6%9C%AC",
                                                      "foo bar",
                                                      "x%26y%3Dz",
                                                      "2024-05-01T10%3A00%3A00Z"};
constexpr std::array<std::string_view, 5> kUnicodeValues = {
    "stra\u00dfe", "\u65e5\u672c", "\u00fcber", "na\u00efve caf\u00e9", "\u20ac"};

constexpr std::array<std::string_view, 8> kFragments = {
    "top", "section-2", "/route/123", "L10-L20", "comments", "main", "%E2%9C%93", "q=1&x"};

void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// Each digit is one of sixteen lowercase hexadecimal characters, drawn on its own.
void append_hex(std::string& out, Rng& rng, std::size_t digits) {
  for (std::size_t i = 0; i < digits; ++i) out.push_back("0123456789abcdef"[pick(rng, 16)]);
}

void append_host(std::string& out, Rng& rng) {
  // One draw in [0, 1000) picks the host kind: below 40 gives IPv4 (4%), 40 to 59 gives IPv6 (2%),
  // 60 to 109 gives internationalized (5%), and the rest gives an ordinary name (89%).
  const std::size_t kind = pick(rng, 1000);
  if (kind < 40) {  // IPv4
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      // Each of the four parts lies in 0 to 255, so the literal is always a well-formed dotted
      // quad.
      append_number(out, pick(rng, 256));
    }
  } else if (kind < 60) {  // IPv6
    out.push_back('[');
    switch (pick(rng, 4)) {
      case 0:
        out += "::1";
        break;
      case 1:
        out += "2001:db8::";
        append_hex(out, rng, 1 + pick(rng, 4));
        break;
      case 2:
        // Eight groups of 1 to 4 hex digits, which is the full form without "::".
        for (int i = 0; i < 8; ++i) {
          if (i) out.push_back(':');
          append_hex(out, rng, 1 + pick(rng, 4));
        }
        break;
      default:
        out += "fe80::";
        append_hex(out, rng, 4);
        out += ":";
        append_hex(out, rng, 4);
        break;
    }
    out.push_back(']');
  } else if (kind < 110) {  // internationalized
    if (chance(rng, 300)) out += "www.";
    out += one_of(rng, kIdnLabels);
    out.push_back('.');
    out += one_of(rng, kIdnTlds);
  } else {
    if (chance(rng, 850)) {
      out += one_of(rng, kSubdomains);
      out.push_back('.');
    }
    std::string_view name = one_of(rng, kNames);
    // Three in a thousand names are written in capitals; subtracting 32 maps ASCII 'a' through 'z'
    // to 'A' through 'Z' and leaves digits and '-' as they are.
    if (chance(rng, 30)) {  // capitals, which the parser lowers
      for (char c : name) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    } else {
      out += name;
    }
    out.push_back('.');
    out += one_of(rng, kTlds);
  }
}

void append_segment(std::string& out, Rng& rng) {
  // The bands work out to 45% words, 15% numbers below 1,000,000, 10% word-word-number, 6% hex
  // runs of 8 to 40 digits, 12% file names, 7% escaped segments, 1% dot segments and 4% segments
  // outside ASCII.
  const std::size_t kind = pick(rng, 1000);
  if (kind < 450) {
    out += one_of(rng, kWords);
  } else if (kind < 600) {
    append_number(out, pick(rng, 1000000));
  } else if (kind < 700) {
    out += one_of(rng, kWords);
    out.push_back('-');
    out += one_of(rng, kWords);
    out.push_back('-');
    append_number(out, pick(rng, 100));
  } else if (kind < 760) {
    append_hex(out, rng, 8 + pick(rng, 33));
  } else if (kind < 880) {
    out += one_of(rng, kFiles);
  } else if (kind < 950) {
    out += one_of(rng, kEscapedSegments);
  } else if (kind < 960) {
    // "." and ".." each come up half the time, which gives the parser dot segments to resolve.
    out += chance(rng, 500) ? "." : "..";
  } else {
    out += one_of(rng, kUnicodeSegments);
  }
}

}  // namespace

std::vector<std::string> realistic_urls(std::size_t count, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<std::string> urls;
  urls.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    std::string url;
    const std::size_t scheme = pick(rng, 1000);
    // One draw sets the scheme: 68% https, 27% http, 2% wss, 1% ws and 2% ftp.
    url += scheme < 680   ? "https"
           : scheme < 950 ? "http"
           : scheme < 970 ? "wss"
           : scheme < 980 ? "ws"
                          : "ftp";
    url += "://";
    // The second draw happens only when the first succeeds, so 1% of addresses carry user info,
    // split evenly between the two forms.
    if (chance(rng, 10)) url += chance(rng, 500) ? "user:secret@" : "deploy@";
    append_host(url, rng);
    if (chance(rng, 80)) {
      // The 0 entry stands for a random port; 1024 plus a value below 64512 gives 1024 to 65535,
      // which fits std::uint16_t. 443 and 80 are the default ports of https and http.
      static constexpr std::array<std::uint16_t, 8> kPorts = {8080, 8443, 3000, 443,
                                                              80,   5000, 9000, 0};
      const std::uint16_t port = kPorts[pick(rng, kPorts.size())];
      url.push_back(':');
      append_number(url, port ? port : 1024 + pick(rng, 64512));
    }
    // Over 20 slots this gives 0 segments 10%, 1 20%, 2 25%, 3 20%, 4 10%, 5 10% and 6 5%.
    static constexpr std::array<std::size_t, 20> kSegments = {0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                                              2, 3, 3, 3, 3, 4, 4, 5, 5, 6};
    const std::size_t segments = kSegments[pick(rng, kSegments.size())];
    for (std::size_t i = 0; i < segments; ++i) {
      url.push_back('/');
      append_segment(url, rng);
    }
    // The draw happens on both branches; only the odds change, 60% for an empty path and 18%
    // otherwise.
    if (segments == 0 ? chance(rng, 600) : chance(rng, 180)) url.push_back('/');
    if (chance(rng, 400)) {
      // 40% of addresses get a query of 1 to 5 pairs, each of whose values lies outside ASCII 8%
      // of the time.
      const std::size_t params = 1 + pick(rng, 5);
      for (std::size_t i = 0; i < params; ++i) {
        url.push_back(i == 0 ? '?' : '&');
        url += one_of(rng, kKeys);
        url.push_back('=');
        url += chance(rng, 80) ? one_of(rng, kUnicodeValues) : one_of(rng, kValues);
      }
    }
    // 10% of addresses end with a fragment.
    if (chance(rng, 100)) {
      url.push_back('#');
      url += one_of(rng, kFragments);
    }
    urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace lensdeck::bench
