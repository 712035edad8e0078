/*
 * Resolves capability files against plug-in permission files into a ResolvedTable. read_catalog
 * parses each permission file into a Plugin of named PermissionSets, qualifying bare includes with
 * the owning plug-in. resolve_capabilities first expands every set to prove that all includes
 * exist and none form a cycle. It then expands the sets each capability names into
 * "plugin:<plugin>|<command>" keys and records the capability's windows and webviews as a grant
 * for each key. It also merges scope values per plug-in. Unknown keys, bad names, duplicate
 * plug-ins, cycles and unknown references all fail with a message naming the file.
 */
#include "clients/desktop/codegen/context_gen/capability_resolver.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <initializer_list>
#include <set>

namespace lensdeck::codegen {

namespace json = boost::json;

namespace {

// includes are already qualified when parsed. The scope lists hold serialized JSON objects, each
// kept once.
struct PermissionSet {
  std::vector<std::string> commands;
  std::vector<std::string> includes;  // qualified "<plugin>:<set>"
  ResolvedScope scope;
};

struct Plugin {
  std::string file;
  std::map<std::string, PermissionSet> sets;
};

using Catalog = std::map<std::string, Plugin>;
using Failure = std::unexpected<std::string>;

// A name is non-empty lowercase ASCII letters and digits, plus '_' or '-' where allowed. Commands
// allow only '_', while plug-in and set names allow only '-': "read_file" is a valid command,
// "fs-read" a valid set name, and "Read" is never valid.
bool is_name(std::string_view s, bool allow_underscore, bool allow_dash) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (allow_underscore && c == '_') ||
           (allow_dash && c == '-');
  });
}

/// Refuses keys outside `known`, so that a misspelt key fails the build instead of silently
/// granting less.
std::expected<void, std::string> only_keys(const json::object& o,
                                           std::initializer_list<std::string_view> known,
                                           const std::string& where) {
  for (const auto& kv : o) {
    if (std::find(known.begin(), known.end(), kv.key()) == known.end()) {
      return Failure(where + ": unknown key \"" + std::string(kv.key()) + "\"");
    }
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> string_list(const json::object& o,
                                                                 std::string_view key,
                                                                 const std::string& where) {
  // An absent key gives an empty list instead of a failure, so every caller must decide for itself
  // whether empty is acceptable.
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return out;
  if (!v->is_array()) return Failure(where + ": \"" + std::string(key) + "\" must be a list");
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) {
      return Failure(where + ": \"" + std::string(key) + "\" must hold texts only");
    }
    out.emplace_back(item.get_string());
  }
  return out;
}

std::expected<json::object, std::string> parse_object(const SourceFile& file) {
  boost::system::error_code ec;
  json::value v = json::parse(file.text, ec);
  if (ec) return Failure(file.name + ": invalid JSON: " + ec.message());
  if (!v.is_object()) return Failure(file.name + ": the top level must be an object");
  return std::move(v.get_object());
}

// Keeps the first-seen order of `to` and skips values already present, so repeated merges do not
// grow the lists.
void append_unique(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& s : from) {
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
  }
}

std::expected<std::vector<std::string>, std::string> scope_values(const json::object& scope,
                                                                  std::string_view key,
                                                                  const std::string& where) {
  std::vector<std::string> out;
  const json::value* v = scope.if_contains(key);
  if (v == nullptr) return out;
  if (!v->is_array()) return Failure(where + ": scope \"" + std::string(key) + "\" must be a list");
  for (const auto& item : v->get_array()) {
    if (!item.is_object()) {
      return Failure(where + ": scope \"" + std::string(key) + "\" must hold objects only");
    }
    // Values are compared by their serialized text. Two objects with the same members in a
    // different order therefore count as distinct entries.
    const std::string text = json::serialize(item);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

std::expected<PermissionSet, std::string> parse_set(const std::string& plugin,
                                                    const json::value& value,
                                                    const std::string& where) {
  if (!value.is_object()) return Failure(where + ": a set must be an object");
  const json::object& o = value.get_object();
  if (auto ok = only_keys(o, {"description", "commands", "permissions", "scope"}, where); !ok) {
    return Failure(ok.error());
  }
  if (const auto* d = o.if_contains("description"); d != nullptr && !d->is_string()) {
    return Failure(where + ": \"description\" must be a text");
  }
  PermissionSet set;
  auto commands = string_list(o, "commands", where);
  if (!commands) return Failure(commands.error());
  for (const auto& c : *commands) {
    if (!is_name(c, true, false)) return Failure(where + ": invalid command name \"" + c + "\"");
  }
  set.commands = std::move(*commands);
  auto includes = string_list(o, "permissions", where);
  if (!includes) return Failure(includes.error());
  for (auto& name : *includes) {
    // A bare include such as "read" in plug-in "fs" becomes "fs:read". A name that already has a
    // colon is kept as written and may point into another plug-in.
    set.includes.push_back(name.find(':') == std::string::npos ? plugin + ':' + name : name);
  }
  // Without a "scope" key, the set's allow and deny lists stay empty.
  if (const json::value* s = o.if_contains("scope")) {
    if (!s->is_object()) return Failure(where + ": \"scope\" must be an object");
    if (auto ok = only_keys(s->get_object(), {"allow", "deny"}, where + " scope"); !ok) {
      return Failure(ok.error());
    }
    auto allow = scope_values(s->get_object(), "allow", where);
    if (!allow) return Failure(allow.error());
    auto deny = scope_values(s->get_object(), "deny", where);
    if (!deny) return Failure(deny.error());
    set.scope = {std::move(*allow), std::move(*deny)};
  }
  return set;
}

std::expected<Catalog, std::string> read_catalog(std::span<const SourceFile> files) {
  Catalog catalog;
  for (const auto& file : files) {
    auto o = parse_object(file);
    if (!o) return Failure(o.error());
    if (auto ok = only_keys(*o, {"plugin", "sets"}, file.name); !ok) return Failure(ok.error());
    const json::value* plugin = o->if_contains("plugin");
    if (plugin == nullptr || !plugin->is_string() || !is_name(plugin->get_string(), false, true)) {
      return Failure(file.name + ": \"plugin\" must be a plug-in name");
    }
    const std::string name(plugin->get_string());
    // A second file declaring the same plug-in fails, and the message names the file that declared
    // it first.
    if (const auto it = catalog.find(name); it != catalog.end()) {
      return Failure(file.name + ": the plug-in \"" + name + "\" is also described by " +
                     it->second.file);
    }
    const json::value* sets = o->if_contains("sets");
    if (sets == nullptr || !sets->is_object()) {
      return Failure(file.name + ": \"sets\" must be an object");
    }
    Plugin entry{file.name, {}};
    for (const auto& kv : sets->get_object()) {
      const std::string set_name(kv.key());
      if (!is_name(set_name, false, true)) {
        return Failure(file.name + ": invalid set name \"" + set_name + "\"");
      }
      auto set = parse_set(name, kv.value(), file.name + ": set \"" + set_name + "\"");
      if (!set) return Failure(set.error());
      entry.sets.emplace(set_name, std::move(*set));
    }
    catalog.emplace(name, std::move(entry));
  }
  return catalog;
}

// Splits at the first colon: "fs:read" looks up plug-in "fs" and then set "read". A name without a
// colon, or an unknown plug-in or set, gives null.
const PermissionSet* find_set(const Catalog& catalog, std::string_view qualified) {
  const auto colon = qualified.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const auto plugin = catalog.find(std::string(qualified.substr(0, colon)));
  if (plugin == catalog.end()) return nullptr;
  const auto set = plugin->second.sets.find(std::string(qualified.substr(colon + 1)));
  return set == plugin->second.sets.end() ? nullptr : &set->second;
}

/// What a capability grants: commands and scope values of every set it reaches.
struct Expansion {
  std::set<std::string> commands;
  std::map<std::string, ResolvedScope> scopes;
};

// Walks includes depth first; `path` holds the chain of sets currently being expanded. A set met
// again on that chain is a cycle. A set reached through two separate branches is simply expanded
// twice, which is harmless because commands is a std::set and scopes merge through append_unique.
std::expected<void, std::string> expand(const Catalog& catalog, const std::string& qualified,
                                        std::vector<std::string>& path, Expansion& out) {
  if (std::find(path.begin(), path.end(), qualified) != path.end()) {
    std::string cycle;
    for (const auto& p : path) cycle += p + " -> ";
    return Failure("the permission set \"" + qualified + "\" includes itself: " + cycle +
                   qualified);
  }
  const PermissionSet* set = find_set(catalog, qualified);
  if (set == nullptr) {
    const std::string from =
        path.empty() ? std::string() : " (included by \"" + path.back() + "\")";
    return Failure("unknown permission \"" + qualified + "\"" + from);
  }
  const std::string plugin = qualified.substr(0, qualified.find(':'));
  // A command belongs to the plug-in of the set that lists it, not to the set that included it:
  // plug-in "fs" with command "read_file" gives "plugin:fs|read_file".
  for (const auto& c : set->commands) out.commands.insert("plugin:" + plugin + '|' + c);
  // A scopes entry is created only when the set carries scope values, so plug-ins without any get
  // no entry in the map.
  if (!set->scope.allow.empty() || !set->scope.deny.empty()) {
    ResolvedScope& scope = out.scopes[plugin];
    append_unique(scope.allow, set->scope.allow);
    append_unique(scope.deny, set->scope.deny);
  }
  path.push_back(qualified);
  for (const auto& inner : set->includes) {
    if (auto ok = expand(catalog, inner, path, out); !ok) return ok;
  }
  // The pop happens only on success. On failure the path is left as it was, and every caller
  // discards it.
  path.pop_back();
  return {};
}

}  // namespace

std::expected<ResolvedTable, std::string> resolve_capabilities(
    std::span<const SourceFile> capabilities, std::span<const SourceFile> permission_files) {
  auto catalog = read_catalog(permission_files);
  if (!catalog) return Failure(catalog.error());

  // Every reference of every set must resolve, also in sets no capability names.
  for (const auto& [plugin, entry] : *catalog) {
    // The scratch expansion is thrown away; only a failure matters here. The prefix names the file
    // of the starting set, which may differ from the file holding the faulty include.
    for (const auto& [name, set] : entry.sets) {
      Expansion scratch;
      std::vector<std::string> path;
      if (auto ok = expand(*catalog, plugin + ':' + name, path, scratch); !ok) {
        return Failure(entry.file + ": " + ok.error());
      }
    }
  }

  ResolvedTable table;
  for (const auto& file : capabilities) {
    auto o = parse_object(file);
    if (!o) return Failure(o.error());
    if (auto ok = only_keys(
            *o, {"identifier", "description", "windows", "webviews", "local", "permissions"},
            file.name);
        !ok) {
      return Failure(ok.error());
    }
    const json::value* id = o->if_contains("identifier");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
      return Failure(file.name + ": \"identifier\" must be a non-empty text");
    }
    if (const auto* d = o->if_contains("description"); d != nullptr && !d->is_string()) {
      return Failure(file.name + ": \"description\" must be a text");
    }
    const json::value* local = o->if_contains("local");
    // "local" must be present and exactly true; false, absent or a non-boolean all fail.
    if (local == nullptr || !local->is_bool() || !local->get_bool()) {
      return Failure(file.name + ": only local capabilities are supported (\"local\": true)");
    }
    ResolvedGrant grant;
    auto windows = string_list(*o, "windows", file.name);
    if (!windows) return Failure(windows.error());
    auto webviews = string_list(*o, "webviews", file.name);
    if (!webviews) return Failure(webviews.error());
    // Each list may be empty, but not both of them.
    if (windows->empty() && webviews->empty()) {
      return Failure(file.name + ": a capability must name windows or webviews");
    }
    grant.windows = std::move(*windows);
    grant.webviews = std::move(*webviews);

    auto names = string_list(*o, "permissions", file.name);
    if (!names) return Failure(names.error());
    Expansion granted;
    for (const auto& name : *names) {
      // Unlike includes inside sets, names in a capability are never qualified automatically, so a
      // bare name fails here.
      if (name.find(':') == std::string::npos) {
        return Failure(file.name + ": unknown permission \"" + name +
                       "\" (a capability names sets as <plugin>:<set>)");
      }
      // Each named set starts with a fresh path, while `granted` gathers the commands and scopes
      // of every set this capability names.
      std::vector<std::string> path;
      if (auto ok = expand(*catalog, name, path, granted); !ok) {
        return Failure(file.name + ": " + ok.error());
      }
    }
    for (const auto& command : granted.commands) {
      auto& grants = table.commands[command];
      // Each command maps to the grants that allow it. A grant equal to one already listed, with
      // the same windows and webviews, is not added again.
      if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.push_back(grant);
    }
    for (const auto& [plugin, scope] : granted.scopes) {
      // plugin_scopes is keyed only by plug-in, so scope values from every capability that reaches
      // a plug-in merge into one allow list and one deny list.
      ResolvedScope& merged = table.plugin_scopes[plugin];
      append_unique(merged.allow, scope.allow);
      append_unique(merged.deny, scope.deny);
    }
  }
  return table;
}

}  // namespace lensdeck::codegen
