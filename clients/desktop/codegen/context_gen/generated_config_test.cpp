#include "clients/desktop/codegen/context_gen/generated_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugins/opener/opener.hpp"

namespace lensdeck::generated {
namespace {

using platform::webapp::ExecutionContext;

// The permitted commands, in the order the product defines them.
const std::vector<std::string_view> kExpectedCommands = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|tauri_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

TEST(CapabilityTable, HoldsExactlyTheNinetyFiveCommandsInByteOrderEachGrantedToMain) {
  ASSERT_EQ(kExpectedCommands.size(), 95u);
  std::vector<std::string_view> names;
  for (const auto& command : capability_table.commands) names.push_back(command.name);
  EXPECT_EQ(names, kExpectedCommands);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto& command : capability_table.commands) {
    ASSERT_EQ(command.grants.size(), 1u) << command.name;
    const auto& grant = command.grants[0];
    EXPECT_EQ(grant.context, ExecutionContext::Local) << command.name;
    EXPECT_EQ(std::vector<std::string_view>(grant.windows.begin(), grant.windows.end()),
              std::vector<std::string_view>{"main"})
        << command.name;
    EXPECT_TRUE(grant.webviews.empty()) << command.name;
  }
  EXPECT_TRUE(capability_table.refused.empty());
}

TEST(CapabilityTable, PermitsOnlyLocalPagesOfTheMainWindow) {
  using enum ExecutionContext;
  struct Case {
    const char* command;
    const char* window;
    ExecutionContext origin;
    bool permitted;
  };
  const Case cases[] = {
      {"plugin:updater|check", "main", Local, true},
      {"plugin:updater|check", "settings", Local, false},
      {"plugin:updater|check", "main-2", Local, false},
      {"plugin:updater|check", "main", Remote, false},
      {"plugin:process|restart", "main", Local, true},
      {"plugin:process|exit", "main", Local, false},
      {"plugin:deep-link|get_current", "main", Local, false},
      {"plugin:log|log", "main", Local, false},
      {"plugin:window|create", "main", Local, false},
      {"plugin:window|close", "main", Local, false},
      {"plugin:webview|create_webview_window", "main", Local, false},
      {"plugin:tray|new", "main", Local, true},  // permitted; no tray plug-in answers it
      {"plugin:event|emit", "main", Local, true},
      {"plugin:webview|internal_toggle_devtools", "main", Local, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        platform::webapp::is_permitted(capability_table, c.command, c.window, c.window, c.origin),
        c.permitted)
        << c.command << " from " << c.window;
  }
}

TEST(CapabilityTable, OpenerScopeAllowsMailTelephoneAndWebAddressesOnly) {
  ASSERT_EQ(capability_table.plugin_scopes.size(), 1u);
  const auto* scope = platform::webapp::find_plugin_scope(capability_table, "opener");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(std::vector<std::string_view>(scope->allow.begin(), scope->allow.end()),
            (std::vector<std::string_view>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                           R"({"url":"http://*"})", R"({"url":"https://*"})"}));
  EXPECT_TRUE(scope->deny.empty());
  EXPECT_TRUE(platform::opener::url_allowed(scope, "https://127.0.0.1/docs"));
  EXPECT_TRUE(platform::opener::url_allowed(scope, "mailto:someone@127.0.0.1"));
  EXPECT_FALSE(platform::opener::url_allowed(scope, "file:///etc/passwd"));
  EXPECT_FALSE(platform::opener::url_allowed(scope, "javascript:alert(1)"));
}

TEST(GeneratedConfig, CarriesTheApplicationSettings) {
  EXPECT_EQ(product_name, "Tidewarden LensDeck Desktop");
  EXPECT_EQ(version, "1.1.3");
  EXPECT_EQ(identifier, "dev.tidewarden.lensdeck");
  EXPECT_FALSE(freeze_prototype);
  EXPECT_FALSE(dangerous_disable_asset_csp_modification);
  EXPECT_EQ(dev_url, "http://localhost:5173/");
  EXPECT_EQ(
      std::vector<std::string_view>(bundle_icons.begin(), bundle_icons.end()),
      (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                     "icons/icon.icns", "icons/icon.ico"}));

  struct Directive {
    std::string_view name;
    CspForm form;
    std::vector<std::string_view> sources;
  };
  const std::vector<Directive> expected = {
      {"connect-src",
       CspForm::List,
       {"'self'", "http://127.0.0.1", "http://127.0.0.1:*", "ws://localhost:5174/",
        "ipc:", "http://ipc.localhost"}},
      {"default-src", CspForm::Text, {"'self'"}},
      {"frame-src", CspForm::Text, {"'self'"}},
      {"img-src", CspForm::Text, {"'self'"}},
      {"object-src", CspForm::Text, {"'none'"}},
      {"report-uri", CspForm::Text, {}},  // checked by form below
      {"script-src", CspForm::Text, {"'self' 'wasm-unsafe-eval'"}},
      {"style-src", CspForm::Text, {"'self' 'unsafe-inline'"}},
  };
  ASSERT_EQ(csp.size(), expected.size());
  for (std::size_t i = 0; i < csp.size(); ++i) {
    EXPECT_EQ(csp[i].name, expected[i].name);
    EXPECT_EQ(csp[i].form, expected[i].form) << csp[i].name;
    if (csp[i].name == "report-uri") {
      ASSERT_EQ(csp[i].sources.size(), 1u);
      EXPECT_TRUE(std::regex_match(
          std::string(csp[i].sources[0]),
          std::regex(R"(https://[a-z0-9.-]+/api/[0-9]+/security/\?sentry_key=[0-9a-f]{32})")))
          << csp[i].sources[0];
    } else {
      EXPECT_EQ(std::vector<std::string_view>(csp[i].sources.begin(), csp[i].sources.end()),
                expected[i].sources)
          << csp[i].name;
    }
  }
}

std::string base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return {};
    bits = bits << 6 | static_cast<std::uint32_t>(at);
    if ((count += 6) >= 8) out += static_cast<char>(bits >> (count -= 8) & 0xFF);
  }
  return out;
}

TEST(GeneratedConfig, PluginSectionsAreTheDeepLinkAndUpdaterSettings) {
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].plugin, "deep-link");
  EXPECT_EQ(boost::json::parse(plugins[0].json),
            boost::json::parse(R"({"desktop": {"schemes": ["tidewarden-lensdeck"],
                                               "role": "None"}, "mobile": []})"));
  EXPECT_EQ(plugins[1].plugin, "updater");
  const auto updater = boost::json::parse(plugins[1].json).as_object();
  EXPECT_EQ(updater.size(), 2u) << "no updater setting beyond endpoints and key";
  const auto& endpoints = updater.at("endpoints").as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  // "https://", a host without "/", then the path template word for word.
  const std::string endpoint(endpoints[0].as_string());
  const std::string_view scheme = "https://";
  const std::string_view path =
      "/update/tidewarden/lensdeck-desktop/{{target}}-{{arch}}/{{current_version}}";
  ASSERT_GE(endpoint.size(), scheme.size() + path.size()) << endpoint;
  EXPECT_TRUE(endpoint.starts_with(scheme)) << endpoint;
  EXPECT_TRUE(endpoint.ends_with(path)) << endpoint;
  const std::string host =
      endpoint.substr(scheme.size(), endpoint.size() - scheme.size() - path.size());
  EXPECT_FALSE(host.empty()) << endpoint;
  EXPECT_EQ(host.find('/'), std::string::npos) << endpoint;
  // The key is the base64 of a minisign public key file: a comment line, then the key line,
  // which is the base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key.
  const std::string pubkey(updater.at("pubkey").as_string());
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos) << file;
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  ASSERT_TRUE(file.ends_with("\n"));
  const std::string key = base64_decode(file.substr(newline + 1, file.size() - newline - 2));
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("Ed"));
}

// ImageMagick's decoding is kept beside the test (testdata/icon-first-image.rgba), so that the
// comparison runs where ImageMagick does not (Windows); where it runs, it decodes the icon again
// and the kept file must match.
TEST(DefaultWindowIcon, IsTheFirstImageOfTheIcoAsImageMagickDecodesIt) {
  EXPECT_EQ(default_window_icon_width, 32u);
  EXPECT_EQ(default_window_icon_height, 32u);
  ASSERT_EQ(default_window_icon_rgba.size(), 4096u);

  const char* root = std::getenv("LENSDECK_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::string kept;
  {
    std::ifstream in(
        std::string(root) + "/clients/desktop/codegen/context_gen/testdata/icon-first-image.rgba",
        std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(kept.size(), 4096u);
#ifndef _WIN32
  const std::string command =
      std::string("convert '") + root + "/clients/desktop/icons/icon.ico[0]' -depth 8 rgba:- 2>&1";
  std::string decoded;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) decoded.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << "ImageMagick's convert failed (scripts/setup installs it): "
                             << decoded;
  EXPECT_EQ(decoded, kept) << "testdata/icon-first-image.rgba is not what ImageMagick decodes";
#endif
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), default_window_icon_rgba.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  // Not a blank image: it has opaque and transparent pixels.
  std::size_t opaque = 0, clear = 0;
  for (std::size_t i = 3; i < 4096; i += 4) {
    opaque += default_window_icon_rgba[i] == 255;
    clear += default_window_icon_rgba[i] == 0;
  }
  EXPECT_GT(opaque, 100u);
  EXPECT_GT(clear, 0u);
}

}  // namespace
}  // namespace lensdeck::generated
