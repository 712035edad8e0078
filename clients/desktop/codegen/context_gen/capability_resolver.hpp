#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace lensdeck::codegen {

/// A JSON file's name (for messages) and its text.
struct SourceFile {
  std::string name;
  std::string text;
};

struct ResolvedGrant {
  bool local = true;
  std::vector<std::string> windows;   // glob patterns
  std::vector<std::string> webviews;  // glob patterns
  friend auto operator<=>(const ResolvedGrant&, const ResolvedGrant&) = default;
};

struct ResolvedScope {
  std::vector<std::string> allow;  // compact JSON object texts, in order of first appearance
  std::vector<std::string> deny;
};

/// The capability table as the build resolves it; std::map keeps names in byte order.
struct ResolvedTable {
  std::map<std::string, std::vector<ResolvedGrant>> commands;  // "plugin:<plugin>|<command>"
  std::map<std::string, ResolvedScope> plugin_scopes;          // by plug-in name
};

/// Resolves capability declarations against permission sets.
///
/// A permission file names its plug-in and its sets:
/// @code
/// {"plugin": "opener",
///  "sets": {
///    "allow-open-url": {"description": "...", "commands": ["open_url"]},
///    "allow-default-urls": {"scope": {"allow": [{"url": "https://*"}]}},
///    "default": {"permissions": ["allow-open-url", "allow-default-urls"]}}}
/// @endcode
/// A set grants its commands (as "plugin:<plugin>|<command>"), adds its scope values to its
/// plug-in's scope, and includes the sets it names under "permissions": by bare name within its
/// own file, as "<plugin>:<set>" elsewhere.
///
/// A capability declaration grants the sets it names (always "<plugin>:<set>") to pages of the
/// windows it names:
/// @code
/// {"identifier": "main", "description": "...", "windows": ["main"], "local": true,
///  "permissions": ["core:default", "opener:default"]}
/// @endcode
/// Every command of every named set, directly or through included sets, gets one grant per
/// capability. Fails with a message naming the file and the fault on malformed JSON, unknown or
/// missing keys, wrong types, invalid names, duplicate plug-ins, an unknown permission name, a
/// set that includes itself, or a capability that is not local.
std::expected<ResolvedTable, std::string> resolve_capabilities(
    std::span<const SourceFile> capabilities, std::span<const SourceFile> permission_files);

}  // namespace lensdeck::codegen
