/*
 * Tests the build-time generator in parts: ICO decoding on hand-built byte fixtures, capability
 * resolution against a small set of permission files, reading the shipped app configuration with
 * overrides, C++ literal escaping, and the generator executable run through a shell pipe. The
 * fixture structs build their input from named fields, so each failure case changes one field and
 * expects refusal. The configuration and generator tests read LENSDECK_SOURCE_DIR, and the
 * generator tests also need the compiled-in LENSDECK_CONTEXT_GEN path. Each generator run works in
 * its own temporary directory, which is removed after the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "clients/desktop/codegen/context_gen/app_config.hpp"
#include "clients/desktop/codegen/context_gen/capability_resolver.hpp"
#include "clients/desktop/codegen/context_gen/cpp_writer.hpp"
#include "clients/desktop/codegen/context_gen/ico.hpp"

namespace lensdeck::codegen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// --- ICO decoding -------------------------------------------------------------------------

void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  // Little-endian, low byte first: 0x1234 appends 0x34 then 0x12.
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  // Two little-endian halves, low half first, so the result is little-endian 32-bit.
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

/// A one-image ICO of a 2x2 32-bit DIB. Stored bottom-up in BGRA: the bottom row first.
struct IcoFixture {
  // Written into both the width and the height byte of the directory entry, so the directory can
  // be made to disagree with the DIB header.
  std::uint32_t dir_size = 2;
  std::int32_t dib_width = 2;
  std::int32_t dib_height = 4;  // twice the height: colour rows and mask
  // The bit count and compression go into the DIB header; the decoding cases below set 24 bits or
  // compression 3 to get a refusal.
  std::uint32_t bits = 32;
  std::uint32_t compression = 0;
  // Top row: red opaque, green half; bottom row: blue opaque, transparent white.
  std::vector<std::uint8_t> bottom_up_bgra = {0xFF, 0, 0,    0xFF, 0xFF, 0xFF, 0xFF, 0,
                                              0,    0, 0xFF, 0xFF, 0,    0xFF, 0,    0x80};
  // Each mask row is padded to four bytes, so two rows take 8 bytes even though each row holds
  // only two bits.
  std::vector<std::uint8_t> mask = {0x40, 0, 0, 0, 0, 0, 0, 0};  // bottom row: pixel 1 clear
  // bytes() drops this many bytes from the tail, so truncated files reuse the same layout.
  std::size_t cut = 0;                                           // bytes taken off the end

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b;
    // The icon header: reserved 0, type 1 (icon), one image. Byte 2 is the type and byte 4 the
    // image count, which the refusal test edits.
    put16(b, 0), put16(b, 1), put16(b, 1);
    // 40-byte BITMAPINFOHEADER + 16 pixel bytes + 8 mask bytes = 64.
    const std::uint32_t image_size = 40 + bottom_up_bgra.size() + mask.size();
    b.push_back(dir_size), b.push_back(dir_size), b.push_back(0), b.push_back(0);
    // The entry then holds planes, bit count, image size (bytes 14–17) and image offset (bytes
    // 18–21). The offset 22 is the 6-byte header plus the 16-byte entry, so the DIB starts right
    // after the directory.
    put16(b, 1), put16(b, 32), put32(b, image_size), put32(b, 22);
    // The DIB header: its own size, width, doubled height, one plane, bit count.
    put32(b, 40), put32(b, dib_width), put32(b, dib_height), put16(b, 1), put16(b, bits);
    put32(b, compression), put32(b, bottom_up_bgra.size() + mask.size());
    // Resolutions and palette counts, all zero.
    for (int i = 0; i < 4; ++i) put32(b, 0);
    b.insert(b.end(), bottom_up_bgra.begin(), bottom_up_bgra.end());
    b.insert(b.end(), mask.begin(), mask.end());
    b.resize(b.size() - cut);
    return b;
  }
};

// Rows are swapped and each BGRA pixel becomes RGBA. Bottom-up pixel {0xFF,0,0,0xFF} has blue
// 0xFF, so it lands in the second output row as {0,0,0xFF,0xFF}.
TEST(IcoDecode, TurnsABottomUpBgraDibIntoTopDownRgba) {
  const auto file = IcoFixture{}.bytes();
  auto image = decode_first_ico_image(file);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  const std::vector<std::uint8_t> want = {0xFF, 0, 0,    0xFF, 0,    0xFF, 0,    0x80,
                                          0,    0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  EXPECT_EQ(image->rgba, want);
}

// With every alpha byte zero the decoder uses the AND mask instead: alpha 255 where the mask bit
// is clear, 0 where it is set. Output byte 15 is the alpha of the last top-down pixel, which is
// pixel 1 of the bottom row.
TEST(IcoDecode, FallsBackToTheMaskWhenNoPixelHasAlpha) {
  IcoFixture fixture;
  // Indices 3, 7, 11 and 15 are the A byte of each BGRA pixel.
  for (std::size_t i = 3; i < fixture.bottom_up_bgra.size(); i += 4) fixture.bottom_up_bgra[i] = 0;
  auto image = decode_first_ico_image(fixture.bytes());
  ASSERT_TRUE(image.has_value()) << image.error();
  // Only the second pixel of the bottom row is masked out.
  EXPECT_EQ(image->rgba[3], 255);
  EXPECT_EQ(image->rgba[7], 255);
  EXPECT_EQ(image->rgba[11], 255);
  EXPECT_EQ(image->rgba[15], 0);
}

// Each fixture case differs from a valid file in one field. Each must fail rather than read out of
// bounds.
TEST(IcoDecode, RefusesWhatItCannotDecodeWithoutReadingPastTheEnd) {
  struct Case {
    const char* what;
    IcoFixture fixture;
  };
  std::vector<Case> cases;
  cases.push_back({"24 bits", {.bits = 24}});
  cases.push_back({"compressed", {.compression = 3}});
  cases.push_back({"width disagrees", {.dib_width = 3}});
  cases.push_back({"height disagrees", {.dib_height = 2}});
  cases.push_back({"odd height", {.dib_height = 5}});
  cases.push_back({"negative height", {.dib_height = -4}});
  // The directory claims 4x4 while the DIB describes 2x2.
  cases.push_back({"directory says 4", {.dir_size = 4}});
  // A cut of 12 removes all 8 mask bytes and the last 4 pixel bytes.
  cases.push_back({"mask cut short", {.cut = 1}});
  cases.push_back({"pixels cut short", {.cut = 12}});
  for (const auto& c : cases) {
    auto image = decode_first_ico_image(c.fixture.bytes());
    EXPECT_FALSE(image.has_value()) << c.what;
  }
  const std::vector<std::uint8_t> empty;
  EXPECT_FALSE(decode_first_ico_image(empty).has_value());

  auto file = IcoFixture{}.bytes();
  auto not_icon = file;
  not_icon[2] = 2;  // a cursor file
  EXPECT_FALSE(decode_first_ico_image(not_icon).has_value());
  auto no_images = file;
  no_images[4] = 0;
  EXPECT_FALSE(decode_first_ico_image(no_images).has_value());
  auto far_offset = file;
  // Byte 18 is the low byte of the image offset, so the offset becomes 255, beyond the 86-byte
  // file.
  far_offset[18] = 0xFF;  // offset past the end
  EXPECT_FALSE(decode_first_ico_image(far_offset).has_value());
  auto huge_size = file;
  // Byte 17 is the high byte of the image size, so the size far exceeds the file.
  huge_size[17] = 0xFF;  // size past the end
  EXPECT_FALSE(decode_first_ico_image(huge_size).has_value());
  auto png = file;
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Offset 22 is where the entry says the image starts, so the PNG signature there marks a
  // PNG-encoded entry, which is refused with a message naming PNG.
  std::copy(std::begin(signature), std::end(signature), png.begin() + 22);
  auto png_result = decode_first_ico_image(png);
  ASSERT_FALSE(png_result.has_value());
  EXPECT_THAT(png_result.error(), HasSubstr("PNG"));
  // Every proper prefix, down to zero bytes, must be refused.
  for (std::size_t n = 0; n < file.size(); ++n) {
    EXPECT_FALSE(decode_first_ico_image(std::span(file.data(), n)).has_value()) << n;
  }
}

// --- Capability resolution ----------------------------------------------------------------

std::vector<SourceFile> permission_fixture() {
  // core includes the other files' sets as "<plugin>:<set>", while web's default includes its own
  // sets by bare name. "mailto:*" appears in two sets to test deduplication, and "unused" is
  // reached from no capability.
  return {
      {"core.json",
       R"({"plugin": "core", "sets": {"default": {"permissions": ["app:default", "web:default"]}}})"},
      {"app.json",
       R"({"plugin": "app", "sets": {"default": {"description": "d", "commands": ["version", "name"]}}})"},
      {"web.json", R"({"plugin": "web", "sets": {
          "default": {"commands": ["ab", "a_b", "a9"], "permissions": ["urls", "more-urls"]},
          "urls": {"scope": {"allow": [{"url": "https://*"}, {"url": "mailto:*"}]}},
          "more-urls": {"scope": {"allow": [{"url": "mailto:*"}, {"url": "tel:*"}],
                                  "deny": [{"url": "https://127.0.0.2/*"}]}},
          "unused": {"commands": ["secret"]}}})"},
  };
}

TEST(ResolveCapabilities, ExpandsSetsIntoSortedCommandsAndOrderedScopes) {
  const std::vector<SourceFile> caps = {
      {"main.json",
       R"({"identifier": "main", "description": "x", "windows": ["main"], "local": true,
           "permissions": ["core:default"]})"},
      {"tools.json",
       R"({"identifier": "tools", "webviews": ["tool-*"], "local": true,
           "permissions": ["app:default"]})"},
  };
  auto table = resolve_capabilities(caps, permission_fixture());
  ASSERT_TRUE(table.has_value()) << table.error();

  // Iterating the std::map yields keys in byte order.
  std::vector<std::string> names;
  for (const auto& [name, grants] : table->commands) names.push_back(name);
  // Byte order ('9' < '_' < 'b'); the unused set grants nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:app|name", "plugin:app|version",
                                             "plugin:web|a9", "plugin:web|a_b", "plugin:web|ab"}));
  // plugin:app|version reaches main through core:default and tools directly through app:default.
  // It gets one grant per capability, in capability order. ab is reached only through core, so
  // only main holds it.
  const ResolvedGrant main{true, {"main"}, {}}, tools{true, {}, {"tool-*"}};
  EXPECT_EQ(table->commands.at("plugin:app|version"), (std::vector<ResolvedGrant>{main, tools}));
  EXPECT_EQ(table->commands.at("plugin:web|ab"), (std::vector<ResolvedGrant>{main}));

  // Only web's sets declare scopes, so app and core get no entry.
  ASSERT_EQ(table->plugin_scopes.size(), 1u);
  const auto& scope = table->plugin_scopes.at("web");
  // Scope values come back as compact JSON with spaces dropped. They keep the order of first
  // appearance, and the repeated "mailto:*" is kept only once.
  EXPECT_EQ(scope.allow, (std::vector<std::string>{R"({"url":"https://*"})",
                                                   R"({"url":"mailto:*"})", R"({"url":"tel:*"})"}));
  EXPECT_EQ(scope.deny, (std::vector<std::string>{R"({"url":"https://127.0.0.2/*"})"}));
}

// The unused-set case fails because an unknown include must be reported even in a set no
// capability reaches.
TEST(ResolveCapabilities, FailsOnEveryFaultOfTheDeclarations) {
  const std::string main_prefix =
      R"({"identifier": "main", "windows": ["main"], "local": true, "permissions": )";
  struct Case {
    const char* what;
    std::string capability;
    std::vector<SourceFile> extra_permissions;
    const char* message;
  };
  // Each message is matched as a substring, so the cases pin only the part of the error that names
  // the fault.
  const Case cases[] = {
      {"unknown set", main_prefix + R"(["app:nope"]})", {}, "unknown permission \"app:nope\""},
      {"unknown plug-in",
       main_prefix + R"(["nope:default"]})",
       {},
       "unknown permission \"nope:default\""},
      {"bare name", main_prefix + R"(["default"]})", {}, "unknown permission \"default\""},
      {"unknown include in an unused set",
       main_prefix + R"(["app:default"]})",
       {{"bad.json", R"({"plugin": "bad", "sets": {"x": {"permissions": ["app:gone"]}}})"}},
       "unknown permission \"app:gone\""},
      {"cycle",
       main_prefix + R"(["loop:a"]})",
       {{"loop.json",
         R"({"plugin": "loop", "sets": {"a": {"permissions": ["b"]}, "b": {"permissions": ["a"]}}})"}},
       "includes itself"},
      {"misspelt key in a set",
       main_prefix + R"(["app:default"]})",
       {{"typo.json", R"({"plugin": "typo", "sets": {"default": {"comands": ["x"]}}})"}},
       "unknown key \"comands\""},
      {"invalid command name",
       main_prefix + R"(["app:default"]})",
       {{"bad.json", R"({"plugin": "bad", "sets": {"default": {"commands": ["a|b"]}}})"}},
       "invalid command name"},
      {"duplicate plug-in",
       main_prefix + R"(["app:default"]})",
       {{"app2.json", R"({"plugin": "app", "sets": {}})"}},
       "also described by"},
      {"remote capability",
       R"({"identifier": "main", "windows": ["main"], "local": false, "permissions": []})",
       {},
       "only local capabilities"},
      {"no window",
       R"({"identifier": "main", "local": true, "permissions": []})",
       {},
       "must name windows or webviews"},
      {"misspelt key in a capability",
       R"({"identifier": "main", "window": ["main"], "local": true, "permissions": []})",
       {},
       "unknown key \"window\""},
      {"not JSON", "{", {}, "invalid JSON"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so one case's extra files never leak into the next.
    auto permissions = permission_fixture();
    permissions.insert(permissions.end(), c.extra_permissions.begin(), c.extra_permissions.end());
    const std::vector<SourceFile> caps = {{"main.json", c.capability}};
    auto table = resolve_capabilities(caps, permissions);
    ASSERT_FALSE(table.has_value()) << c.what;
    EXPECT_THAT(table.error(), HasSubstr(c.message)) << c.what;
  }
}

// --- Configuration and overrides ----------------------------------------------------------

std::string shipped_config() {
  // Without the variable the path is relative to the working directory. The test then fails on an
  // empty read rather than crashing.
  const char* root = std::getenv("LENSDECK_SOURCE_DIR");
  std::ifstream in(fs::path(root ? root : ".") / "clients/desktop/app.conf.json");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReadAppConfig, AppliesOverridesToTheShippedFile) {
  const std::string text = shipped_config();
  ASSERT_FALSE(text.empty());
  Overrides overrides;
  overrides.update_endpoints = {"https://127.0.0.1:8443/{{target}}/{{current_version}}"};
  overrides.update_pubkey = "a2V5";
  overrides.csp_report_uri = "https://127.0.0.1/api/1/security/?sentry_key=0";
  auto config = read_app_config(text, overrides);
  ASSERT_TRUE(config.has_value()) << config.error();

  // Plug-in sections come back sorted by name, so deep-link precedes updater.
  ASSERT_EQ(config->plugins.size(), 2u);
  EXPECT_EQ(config->plugins[0].first, "deep-link");
  EXPECT_EQ(config->plugins[1].first, "updater");
  const auto updater = boost::json::parse(config->plugins[1].second);
  EXPECT_EQ(updater.at("endpoints"),
            boost::json::parse(R"(["https://127.0.0.1:8443/{{target}}/{{current_version}}"])"));
  EXPECT_EQ(updater.at("pubkey"), "a2V5");
  const auto report = std::find_if(config->csp.begin(), config->csp.end(),
                                   [](const CspEntry& e) { return e.name == "report-uri"; });
  ASSERT_NE(report, config->csp.end());
  // The report-uri override becomes a text directive whose single source is the override.
  EXPECT_FALSE(report->is_list);
  EXPECT_EQ(report->sources, std::vector<std::string>{*overrides.csp_report_uri});
}

Overrides with_pubkey(std::string key) {
  Overrides o;
  o.update_pubkey = std::move(key);
  return o;
}
Overrides with_endpoints(std::vector<std::string> endpoints) {
  Overrides o;
  o.update_endpoints = std::move(endpoints);
  return o;
}
Overrides with_report_uri(std::string uri) {
  Overrides o;
  o.csp_report_uri = std::move(uri);
  return o;
}

TEST(ReadAppConfig, RefusesMissingOrMistypedSettings) {
  // Parsed once; each case edits a copy.
  const auto shipped = boost::json::parse(shipped_config()).as_object();
  struct Case {
    const char* what;
    std::function<void(boost::json::object&)> edit;
    Overrides overrides;
  };
  const Case cases[] = {
      {"no productName", [](auto& o) { o.erase("productName"); }, {}},
      {"numeric version", [](auto& o) { o["version"] = 113; }, {}},
      {"version not semver", [](auto& o) { o["version"] = "1.1"; }, {}},
      {"windows not a list", [](auto& o) { o["app"].as_object()["windows"] = "none"; }, {}},
      {"csp source not text",
       [](auto& o) {
         o["app"].as_object()["security"].as_object()["csp"].as_object()["img-src"] = 1;
       },
       {}},
      {"flag not boolean",
       [](auto& o) { o["app"].as_object()["security"].as_object()["freezePrototype"] = "no"; },
       {}},
      {"no icons", [](auto& o) { o["bundle"].as_object().erase("icon"); }, {}},
      {"updater override without section",
       [](auto& o) { o["plugins"].as_object().erase("updater"); }, with_pubkey("a2V5")},
      {"empty endpoint override", [](auto&) {}, with_endpoints({""})},
      {"no endpoint in override", [](auto&) {}, with_endpoints({})},
      {"empty report-uri override", [](auto&) {}, with_report_uri("")},
  };
  for (const auto& c : cases) {
    // A copy per case, so edits never accumulate across cases.
    auto edited = shipped;
    c.edit(edited);
    EXPECT_FALSE(read_app_config(boost::json::serialize(edited), c.overrides).has_value())
        << c.what;
  }
  // The unedited file must pass, which shows each refusal above comes from its edit.
  EXPECT_TRUE(read_app_config(boost::json::serialize(shipped), {}).has_value());
}

TEST(CppStringLiteral, EscapesEverythingOutsidePrintableAscii) {
  EXPECT_EQ(cpp_string_literal(""), R"("")");
  EXPECT_EQ(cpp_string_literal("plugin:app|version"), R"("plugin:app|version")");
  EXPECT_EQ(cpp_string_literal(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(cpp_string_literal("?"
                               "?=?"),
            R"("\077?=?")");
  // The explicit length 5 keeps the leading NUL. NUL becomes \000, and '1' stays literal because
  // an octal escape never takes more than three digits. '\n' becomes \012, and the UTF-8 bytes
  // 0xC3 and 0xA9 become \303 and \251 (195 = 3·64+0·8+3).
  EXPECT_EQ(cpp_string_literal(std::string("\0"
                                           "1\n\xC3\xA9",
                                           5)),
            R"("\0001\012\303\251")");
}

// --- The generator as the build runs it ---------------------------------------------------

struct GeneratorOutcome {
  // -1 when popen failed or the child did not exit normally.
  int status;
  std::string output;
};

GeneratorOutcome run_generator(const fs::path& capabilities, const fs::path& output) {
  const fs::path root = std::getenv("LENSDECK_SOURCE_DIR");
  // Paths are single-quoted for the shell, and 2>&1 folds the generator's error messages into the
  // captured output.
  const std::string command = std::string("'") + LENSDECK_CONTEXT_GEN + "' --config '" +
                              (root / "clients/desktop/app.conf.json").string() +
                              "' --capabilities '" + capabilities.string() + "' --permissions '" +
                              (root / "clients/desktop/permissions").string() + "' --output '" +
                              output.string() + "' 2>&1";
  GeneratorOutcome run{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // fread returns 0 at end of pipe, which ends the loop.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class GeneratorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("LENSDECK_SOURCE_DIR"), nullptr);
    // The process id keeps concurrently running test binaries from sharing a directory.
    dir_ = fs::temp_directory_path() / ("context_gen_test." + std::to_string(getpid()));
    fs::create_directories(dir_ / "capabilities");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(GeneratorRun, FailsTheBuildOnAnUnknownPermissionName) {
  std::ofstream(dir_ / "capabilities/main.json")
      << R"({"identifier": "main", "windows": ["main"], "local": true,
             "permissions": ["core:default", "opener:allow-everything"]})";
  // The permissions come from the shipped tree, so only the capability file decides the outcome.
  const GeneratorOutcome run = run_generator(dir_ / "capabilities", dir_ / "out.cpp");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("unknown permission \"opener:allow-everything\""));
  // A failed run must leave no output file behind.
  EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
}

TEST_F(GeneratorRun, WritesTheTranslationUnitFromTheShippedInputs) {
  const fs::path root = std::getenv("LENSDECK_SOURCE_DIR");
  // Copies the shipped declarations, so this run resolves the real capabilities against the real
  // permissions.
  fs::copy(root / "clients/desktop/capabilities", dir_ / "capabilities",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const GeneratorOutcome run = run_generator(dir_ / "capabilities", dir_ / "out.cpp");
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(dir_ / "out.cpp");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_THAT(text, HasSubstr("\"plugin:webview|internal_toggle_devtools\""));
  // After success, no out.cpp.partial file may remain beside the output.
  EXPECT_FALSE(fs::exists(dir_ / "out.cpp.partial"));
}

}  // namespace
}  // namespace lensdeck::codegen
