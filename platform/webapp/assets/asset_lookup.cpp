#include "platform/webapp/assets/asset_lookup.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/webapp/assets/mime.hpp"
#include "platform/webapp/assets/text.hpp"

namespace platform::webapp {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool needs_decoding(std::string_view p) noexcept {
  for (char c : p) {
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Steps 1 to 3: the requested path, which also decides the MIME type by its extension. Refers
// to `path` or to `storage`.
std::string_view requested_path(std::string_view path, std::string& storage) {
  if (ends_with(path, "/")) path.remove_suffix(1);
  if (needs_decoding(path)) {
    storage = to_utf8_lossy(percent_decode(path));
    path = storage;
  }
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.remove_prefix(1);
  return path;
}

// Step 4: "/" followed by the path's components, "/" and "\" both separating them.
std::string asset_key(std::string_view p) {
  std::string key;
  key.reserve(p.size() + 1);
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view const component = p.substr(i, j - i);
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    i = j + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

// Whether the key of `p` is "/" + `p`: no backslash, no empty and no "." component.
bool is_plain(std::string_view p) noexcept {
  if (p.empty()) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::size_t const n = i - start;
      if (n == 0 || (n == 1 && p[start] == '.')) return false;
      start = i + 1;
    } else if (p[i] == '\\') {
      return false;
    }
  }
  return true;
}

AssetEntry const* find_path(AssetTable const& table, std::string_view p) {
  constexpr std::size_t kShort = 256;
  if (p.size() < kShort && is_plain(p)) {
    char key[kShort + 1];
    key[0] = '/';
    std::memcpy(key + 1, p.data(), p.size());
    return table.find(std::string_view(key, p.size() + 1));
  }
  return table.find(asset_key(p));
}

// Step 5.
AssetEntry const* resolve(AssetTable const& table, std::string_view p) {
  if (AssetEntry const* e = find_path(table, p)) return e;
  std::string candidate(p);
  candidate += ".html";
  if (AssetEntry const* e = find_path(table, candidate)) return e;
  candidate.resize(p.size());
  candidate += "/index.html";
  if (AssetEntry const* e = find_path(table, candidate)) return e;
  return table.find("/index.html");
}

std::uint64_t random_nonce() noexcept {
  static bool const ready = sodium_init() >= 0;
  (void)ready;
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return n;
}

// Replaces every occurrence of `placeholder` in `text` by a fresh nonce; returns the nonces in
// page order.
std::vector<std::uint64_t> fill_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::uint64_t> nonces;
  std::size_t pos = text.find(placeholder);
  if (pos == std::string::npos) return nonces;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    std::uint64_t const n = random_nonce();
    out += std::to_string(n);
    nonces.push_back(n);
    from = pos + placeholder.size();
    pos = text.find(placeholder, from);
  }
  out.append(text, from);
  text = std::move(out);
  return nonces;
}

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// "'self'" counts as present when it is one of the text's white-space separated sources.
bool has_self(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (text.substr(i, j - i) == "'self'") return true;
    i = j;
  }
  return false;
}

using HashGroups = std::array<std::span<std::string_view const>, 2>;

// Steps 3 to 5 of the composition for one directive.
void extend_directive(CspMap& map, std::string_view directive,
                      std::vector<std::uint64_t> const& nonces, HashGroups const& hashes) {
  auto [it, added] =
      map.try_emplace(std::string(directive), CspSources{std::vector<std::string>{}});
  (void)added;
  std::vector<std::string> sources;
  sources.reserve(nonces.size());
  for (std::uint64_t n : nonces) sources.push_back("'nonce-" + std::to_string(n) + "'");

  if (auto* list = std::get_if<std::vector<std::string>>(&it->second.value)) {
    bool self = false;
    for (std::string const& s : *list) self = self || s == "'self'";
    list->reserve(list->size() + 1 + sources.size() + hashes[0].size() + hashes[1].size());
    if (!self) list->emplace_back("'self'");
    for (std::string& s : sources) list->push_back(std::move(s));
    for (auto group : hashes) {
      for (std::string_view h : group) list->emplace_back(h);
    }
    return;
  }
  std::string& text = std::get<std::string>(it->second.value);
  std::size_t length = text.size() + 7;
  for (std::string const& s : sources) length += s.size() + 1;
  for (auto group : hashes) {
    for (std::string_view h : group) length += h.size() + 1;
  }
  text.reserve(length);
  auto append = [&text](std::string_view source) {
    if (!text.empty()) text += ' ';
    text += source;
  };
  if (!has_self(text)) append("'self'");
  for (std::string const& s : sources) append(s);
  for (auto group : hashes) {
    for (std::string_view h : group) append(h);
  }
}

std::string compose_policy(AssetTable const& table, CspMap const& configured, std::string_view key,
                           std::string& page_text) {
  CspMap map = configured;
  PageHashes const* page = table.page(key);
  std::span<std::string_view const> const page_scripts =
      page ? page->script_hashes() : std::span<std::string_view const>{};
  std::span<std::string_view const> const page_styles =
      page ? page->style_hashes() : std::span<std::string_view const>{};

  std::vector<std::uint64_t> const script_nonces = fill_nonces(page_text, script_nonce_placeholder);
  if (!script_nonces.empty() || !table.global_script_hashes.empty() || !page_scripts.empty()) {
    extend_directive(map, "script-src", script_nonces,
                     HashGroups{table.global_script_hashes, page_scripts});
  }
  std::vector<std::uint64_t> const style_nonces = fill_nonces(page_text, style_nonce_placeholder);
  if (!style_nonces.empty() || !page_styles.empty()) {
    extend_directive(map, "style-src", style_nonces, HashGroups{page_styles, {}});
  }
  return to_policy_text(map);
}

}  // namespace

std::optional<Asset> lookup_asset(AssetTable const& table, CspMap const& configured,
                                  bool allow_csp_modification, std::string_view path) noexcept {
  std::string storage;
  std::string_view const requested = requested_path(path, storage);
  AssetEntry const* entry = resolve(table, requested);
  if (entry == nullptr) return std::nullopt;

  std::string_view const content(reinterpret_cast<char const*>(entry->data), entry->size);
  Asset answer;
  answer.mime = mime_type(content, requested);
  if (!ends_with(entry->key, ".html")) {
    answer.bytes.assign(content);
    return answer;
  }
  answer.bytes = to_utf8_lossy(content);
  answer.csp = allow_csp_modification ? compose_policy(table, configured, entry->key, answer.bytes)
                                      : to_policy_text(configured);
  return answer;
}

}  // namespace platform::webapp
