// Conformance with the web-platform-tests URL data that the repository carries in testdata/wpt.
// Cases that need a base URL are counted as skipped: this parser only parses absolute URLs.

#include <gtest/gtest.h>

#include <boost/json/src.hpp>  // the one translation unit of url_test that compiles Boost.JSON

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/url/testing/surrogates.hpp"
#include "platform/url/url.hpp"

namespace json = boost::json;
using platform::url::parse;
using platform::url::Url;

namespace {

// Reads one data file; a missing file fails the calling test.
#define LOAD(var, name)                                                            \
  json::value var;                                                                 \
  do {                                                                             \
    const auto path = std::filesystem::path(LENSDECK_URL_TESTDATA) / (name);       \
    std::ifstream file(path, std::ios::binary);                                    \
    ASSERT_TRUE(file) << "cannot read " << path;                                   \
    std::stringstream text;                                                        \
    text << file.rdbuf();                                                          \
    var = json::parse(platform::url::testing::paired_surrogates_only(text.str())); \
  } while (false)

// Copies a JSON string field into a std::string. Inputs, hrefs and every expected getter value in
// the data are read through here.
std::string str(const json::value& v) { return std::string(v.as_string()); }

std::string port_text(const Url& url) {
  return url.port() ? std::to_string(*url.port()) : std::string();
}

// The URL API's getters, from the components.
std::string api(const Url& url, std::string_view getter) {
  if (getter == "href") return std::string(url.href());
  if (getter == "protocol") return std::string(url.scheme()) + ":";
  if (getter == "username") return std::string(url.username());
  if (getter == "password") return std::string(url.password());
  if (getter == "hostname") return std::string(url.host());
  if (getter == "host") {
    return std::string(url.host()) + (url.port() ? ":" + port_text(url) : std::string());
  }
  if (getter == "port") return port_text(url);
  if (getter == "pathname") return std::string(url.path());
  if (getter == "search") return url.query().empty() ? "" : "?" + std::string(url.query());
  if (getter == "hash") return url.fragment().empty() ? "" : "#" + std::string(url.fragment());
  // Returning empty text after the failure makes the caller's comparison fail as well, so the
  // unknown name also shows up there.
  ADD_FAILURE() << "unknown getter " << getter;
  return {};
}

// The ten getters compared for every case that parses. Their order only decides the order of
// failure messages.
constexpr const char* kGetters[] = {"href", "protocol", "username", "password", "hostname",
                                    "host", "port",     "pathname", "search",   "hash"};

// The path offset and the path agree with the serialization.
void expect_consistent(const Url& url, const std::string& input) {
  // A "/." that the serializer inserts before a path starting with "//" must lie before
  // path_start(), or the slice taken here would not match path().
  EXPECT_EQ(url.href().substr(url.path_start(), url.path().size()), url.path()) << input;
  // The serialization must begin with the lower-case scheme and its ':'.
  EXPECT_EQ(url.href().substr(0, url.scheme().size() + 1), std::string(url.scheme()) + ":");
}

}  // namespace

TEST(UrlConformance, UrlTestDataWithoutBase) {
  LOAD(data, "urltestdata.json");
  int checked = 0, skipped = 0;
  for (const json::value& entry : data.as_array()) {
    // Entries that are not objects are counted neither as checked nor as skipped.
    if (!entry.is_object()) continue;  // a comment
    const json::object& c = entry.as_object();
    // A "base" key whose value is null means no base, so that case is still checked.
    if (c.contains("base") && !c.at("base").is_null()) {
      ++skipped;
      continue;
    }
    ++checked;
    const std::string input = str(c.at("input"));
    const auto url = parse(input);
    // When the data marks a case as failing, any successful parse is a mismatch, and its href is
    // shown.
    if (c.contains("failure")) {
      EXPECT_FALSE(url.has_value())
          << "input " << json::serialize(c.at("input")) << " parsed as " << url->href();
      continue;
    }
    // ASSERT ends the test at the first input that should parse and does not, because the getters
    // below would dereference an error.
    ASSERT_TRUE(url.has_value()) << "input " << json::serialize(c.at("input")) << ": "
                                 << url.error().message;
    for (const char* getter : kGetters) {
      EXPECT_EQ(api(*url, getter), str(c.at(getter)))
          << getter << " of " << json::serialize(c.at("input"));
    }
    expect_consistent(*url, input);
  }
  std::printf("urltestdata.json: %d cases without a base checked, %d with a base skipped\n",
              checked, skipped);
  // Fails when the data file holds no case without a base, for example when every case was
  // skipped.
  EXPECT_GT(checked, 0);
}

TEST(UrlConformance, PathnameSetter) {
  LOAD(data, "setters_tests.json");
  int checked = 0;
  for (const json::value& entry : data.at("pathname").as_array()) {
    const json::object& c = entry.as_object();
    // Every case's starting href must itself parse; otherwise the test stops.
    auto url = parse(str(c.at("href")));
    ASSERT_TRUE(url.has_value()) << str(c.at("href"));
    const std::string value = str(c.at("new_value"));
    const bool applied = url->set_pathname(value);
    const std::string context = str(c.at("href")) + " <- " + json::serialize(c.at("new_value"));
    // None of these cases comes near the 32-bit offset limit, so the setter should report false
    // exactly when the path is opaque.
    EXPECT_EQ(applied, !url->has_opaque_path()) << context;
    // Only the getters that a case lists are compared; the rest go unchecked.
    for (const auto& [getter, expected] : c.at("expected").as_object()) {
      EXPECT_EQ(api(*url, getter), str(expected)) << getter << " of " << context;
    }
    expect_consistent(*url, context);
    ++checked;
  }
  std::printf("setters_tests.json: %d pathname cases checked\n", checked);
}

// Domain to ASCII, through the host of an http URL. IdnaTestV2 cannot express the empty
// input that way ("https:///x" has the host "x"), so that one case is left out.
TEST(UrlConformance, DomainToAscii) {
  int checked = 0;
  for (const char* name : {"toascii.json", "IdnaTestV2.json"}) {
    LOAD(data, name);
    for (const json::value& entry : data.as_array()) {
      if (!entry.is_object()) continue;
      const json::object& c = entry.as_object();
      const std::string input = str(c.at("input"));
      if (input.empty()) continue;
      const auto url = parse("https://" + input + "/x");
      if (c.at("output").is_null()) {
        EXPECT_FALSE(url.has_value())
            << name << ": " << json::serialize(c.at("input")) << " gave host " << url->host();
      } else {
        const std::string output = str(c.at("output"));
        ASSERT_TRUE(url.has_value())
            << name << ": " << json::serialize(c.at("input")) << ": " << url.error().message;
        EXPECT_EQ(url->host(), output) << name << ": " << json::serialize(c.at("input"));
        // Beyond the host, the whole serialization must be exactly scheme, output host and "/x",
        // with no port or other change.
        EXPECT_EQ(url->href(), "https://" + output + "/x");
      }
      ++checked;
    }
  }
  std::printf("toascii.json and IdnaTestV2.json: %d hosts checked\n", checked);
}
