#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webapp {

/// Where a calling page was loaded from.
enum class ExecutionContext { Local, Remote };

/// One permission grant of a command, as resolved at build time.
struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::span<const std::string_view> windows;   // glob patterns matched against the window label
  std::span<const std::string_view> webviews;  // glob patterns matched against the webview label
};

struct PermittedCommand {
  std::string_view name;  // "plugin:<plugin>|<command>"
  std::span<const Grant> grants;
};

/// Allowed and refused values of a plug-in's scope, each a JSON object text.
struct PluginScope {
  std::string_view plugin;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

/// The resolved capability table: every span refers to constant data of the executable.
struct CapabilityTable {
  std::span<const PermittedCommand> commands;  // sorted by name, byte order
  std::span<const std::string_view> refused;   // sorted by name, byte order
  std::span<const PluginScope> plugin_scopes;
};

/// Whether `text` matches the glob `pattern` as a whole: `*` matches any run of characters
/// (also none, also '/'), `?` exactly one character (one UTF-8 sequence); every other pattern
/// character matches itself, byte for byte. Never fails.
bool glob_match(std::string_view pattern, std::string_view text);

/// Steps 1 and 2 of the command check: whether `command`, called from a page of the window
/// labelled `window_label` (webview `webview_label`) whose origin is local or not, may run.
///
/// Refused when the command is listed as refused or is not a permitted command. Otherwise
/// permitted when one of its grants applies: the grant's context is `origin`, and a window
/// pattern matches `window_label` or a webview pattern matches `webview_label`. A grant without
/// any pattern applies to no page.
bool is_permitted(const CapabilityTable& table, std::string_view command,
                  std::string_view window_label, std::string_view webview_label,
                  ExecutionContext origin);

/// The scope of a plug-in, or nullptr when it has none.
const PluginScope* find_plugin_scope(const CapabilityTable& table, std::string_view plugin);

}  // namespace platform::webapp
