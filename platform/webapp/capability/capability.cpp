#include "platform/webapp/capability/capability.hpp"

#include <algorithm>

namespace platform::webapp {

namespace {

/// Length of the UTF-8 sequence that starts with `lead`; a stray byte counts as one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

/// One character of `text` at `i`: its UTF-8 sequence, cut at the end of the text or at the
/// first byte that does not continue it.
std::size_t character_at(std::string_view text, std::size_t i) {
  const std::size_t want = sequence_length(static_cast<unsigned char>(text[i]));
  std::size_t n = 1;
  while (n < want && i + n < text.size() &&
         (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

bool any_match(std::span<const std::string_view> patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return glob_match(p, text); });
}

bool contains_sorted(std::span<const std::string_view> names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point, the last '*': linear in practice, at worst
  // pattern length times text length, and never recursive.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += character_at(text, t);
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      star_text += character_at(text, star_text);
      t = star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_permitted(const CapabilityTable& table, std::string_view command,
                  std::string_view window_label, std::string_view webview_label,
                  ExecutionContext origin) {
  if (contains_sorted(table.refused, command)) return false;
  const auto it = std::lower_bound(
      table.commands.begin(), table.commands.end(), command,
      [](const PermittedCommand& entry, std::string_view name) { return entry.name < name; });
  if (it == table.commands.end() || it->name != command) return false;
  return std::any_of(it->grants.begin(), it->grants.end(), [&](const Grant& grant) {
    return grant.context == origin &&
           (any_match(grant.windows, window_label) || any_match(grant.webviews, webview_label));
  });
}

const PluginScope* find_plugin_scope(const CapabilityTable& table, std::string_view plugin) {
  const auto it = std::find_if(table.plugin_scopes.begin(), table.plugin_scopes.end(),
                               [&](const PluginScope& s) { return s.plugin == plugin; });
  return it == table.plugin_scopes.end() ? nullptr : &*it;
}

}  // namespace platform::webapp
