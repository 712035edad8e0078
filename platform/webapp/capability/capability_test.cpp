/*
 * Tests the glob matcher, the command permission check and the plug-in scope lookup against small
 * constant tables. The glob cases cover whole-text matching, empty patterns and texts, case,
 * multibyte characters under `?`, and repeated stars. The permission cases build one
 * CapabilityTable from constexpr arrays and check refusal, missing or near-miss names, origin
 * context, window-only and webview-only patterns, and a grant without patterns.
 */
#include "platform/webapp/capability/capability.hpp"

#include <gtest/gtest.h>

#include <array>

namespace platform::webapp {
namespace {

TEST(GlobMatch, MatchesTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The last case places four stars before a 'b' absent from forty 'a's, so the matcher must
  // exhaust its backtracking over the last star and still answer false.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "Main", false},
      {"main", "", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything/at all", true},
      {"main-*", "main-", true},
      {"main-*", "main-7", true},
      {"main-*", "main", false},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "é", true},                 // one character of two bytes
      {"?", "\xF0\x9F\x8C\x8A", true},  // one character of four bytes
      {"??", "é", false},
      {"a?c", "abc", true},
      {"https://*", "https://127.0.0.1/x", true},
      {"https://*", "https:", false},
      {"https://*", "http://127.0.0.1/", false},
      {"https://*", "HTTPS://127.0.0.1/", false},
      {"http://*", "https://127.0.0.1/", false},
      {"mailto:*", "mailto:someone@127.0.0.1", true},
      {"mailto:*", "xmailto:a", false},
      {"*.js", "a/b.c.js", true},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybzcd", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

constexpr std::array<std::string_view, 1> kMain{"main"};
constexpr std::array<std::string_view, 1> kDevtools{"devtools-*"};
// Matches the window label only, with no webview patterns.
constexpr std::array<Grant, 1> kMainGrant{Grant{ExecutionContext::Local, kMain, {}}};
// Matches the webview label only, so only the webview passed to `is_permitted` decides.
constexpr std::array<Grant, 1> kWebviewGrant{Grant{ExecutionContext::Local, {}, kDevtools}};
constexpr std::array<Grant, 1> kRemoteGrant{Grant{ExecutionContext::Remote, kMain, {}}};
// Neither list has a pattern, so this grant can never apply.
constexpr std::array<Grant, 1> kNoPattern{Grant{ExecutionContext::Local, {}, {}}};
// Kept in byte order because `is_permitted` finds a name by binary search; an unsorted entry could
// be missed, for example "plugin:process|restart" must stay before "plugin:updater|check".
constexpr std::array<PermittedCommand, 6> kCommands{
    PermittedCommand{"plugin:a|x", kNoPattern},
    PermittedCommand{"plugin:b|remote", kRemoteGrant},
    PermittedCommand{"plugin:b|webview", kWebviewGrant},
    PermittedCommand{"plugin:process|exit", kMainGrant},
    PermittedCommand{"plugin:process|restart", kMainGrant},
    PermittedCommand{"plugin:updater|check", kMainGrant},
};
// "plugin:process|exit" also has a main-window grant, so its refusal here shows refusal taking
// precedence.
constexpr std::array<std::string_view, 1> kRefused{"plugin:process|exit"};
// A raw string holds the JSON scope text verbatim.
constexpr std::array<std::string_view, 1> kAllow{R"({"url":"https://*"})"};
constexpr std::array<PluginScope, 1> kScopes{PluginScope{"opener", kAllow, {}}};
constexpr CapabilityTable kTable{kCommands, kRefused, kScopes};

TEST(IsPermitted, AppliesTheTableToCommandWindowAndOrigin) {
  using enum ExecutionContext;
  struct Case {
    const char* command;
    const char* window;
    const char* webview;
    ExecutionContext origin;
    bool permitted;
  };
  const Case cases[] = {
      {"plugin:updater|check", "main", "main", Local, true},
      {"plugin:updater|check", "other", "other", Local, false},
      {"plugin:updater|check", "main2", "main", Local, false},
      {"plugin:updater|check", "", "", Local, false},
      {"plugin:updater|check", "main", "main", Remote, false},
      {"plugin:process|restart", "main", "main", Local, true},
      // Refused wins over a grant.
      {"plugin:process|exit", "main", "main", Local, false},
      // Not in the table at all, also near misses of names that are.
      {"plugin:deep-link|get_current", "main", "main", Local, false},
      {"plugin:updater|chec", "main", "main", Local, false},
      {"plugin:updater|check ", "main", "main", Local, false},
      {"", "main", "main", Local, false},
      // A remote grant applies only to remote pages.
      {"plugin:b|remote", "main", "main", Remote, true},
      {"plugin:b|remote", "main", "main", Local, false},
      // A webview pattern alone is enough.
      {"plugin:b|webview", "any", "devtools-1", Local, true},
      {"plugin:b|webview", "devtools-1", "any", Local, false},
      // A grant with no pattern applies to no page.
      {"plugin:a|x", "main", "main", Local, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_permitted(kTable, c.command, c.window, c.webview, c.origin), c.permitted)
        << c.command << " from " << c.window << "/" << c.webview;
  }
  // An empty table has no commands, so every command is refused.
  EXPECT_FALSE(is_permitted(CapabilityTable{}, "plugin:updater|check", "main", "main", Local));
}

TEST(FindPluginScope, FindsByPluginName) {
  const PluginScope* scope = find_plugin_scope(kTable, "opener");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->allow.size(), 1u);
  // Names are compared whole, so the prefix "opene" finds nothing.
  EXPECT_EQ(find_plugin_scope(kTable, "opene"), nullptr);
  EXPECT_EQ(find_plugin_scope(kTable, "process"), nullptr);
  EXPECT_EQ(find_plugin_scope(CapabilityTable{}, "opener"), nullptr);
}

}  // namespace
}  // namespace platform::webapp
