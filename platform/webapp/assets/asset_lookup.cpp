#include "platform/webapp/assets/asset_lookup.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/webapp/assets/mime.hpp"
#include "platform/webapp/assets/text.hpp"

namespace platform::webapp {
namespace {

bool needs_decoding(std::string_view p) noexcept {
  for (char c : p) {
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Steps 1 to 3: the requested path, which also decides the MIME type by its extension. Refers
// to `path` or to `storage`.
std::string_view requested_path(std::string_view path, std::string& storage) {
  if (path.ends_with('/')) path.remove_suffix(1);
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
  if (key.empty()) key.push_back('/');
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

// The first step of extending a directive: the directive exists and lists "'self'". Nonces and
// hashes follow its sources in that order, so they are written, not stored in the map.
void add_self(CspMap& map, std::string_view directive) {
  auto [it, added] =
      map.try_emplace(std::string(directive), CspSources{std::vector<std::string>{}});
  (void)added;
  if (auto* list = std::get_if<std::vector<std::string>>(&it->second.value)) {
    if (std::find(list->begin(), list->end(), "'self'") == list->end())
      list->emplace_back("'self'");
    return;
  }
  std::string& text = std::get<std::string>(it->second.value);
  if (has_self(text)) return;
  if (!text.empty()) text += ' ';
  text += "'self'";
}

// Whether two maps compose the same policy: the text follows the map's iteration order and,
// where the composition adds a directive, its bucket layout.
bool same_map(CspMap const& a, CspMap const& b) noexcept {
  if (a.size() != b.size() || a.bucket_count() != b.bucket_count()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), [](auto const& x, auto const& y) {
    return x.first == y.first && x.second.value == y.second.value;
  });
}

struct Placeholder {
  std::size_t at;
  std::size_t size;
  bool script;
};

// The placeholders of a page, in page order. Script placeholders are filled first, and a
// nonce's digits never belong to a placeholder, so style placeholders are those found between
// the script ones.
std::vector<Placeholder> find_placeholders(std::string_view text) {
  std::vector<Placeholder> found;
  std::string_view const script = script_nonce_placeholder;
  std::string_view const style = style_nonce_placeholder;
  for (std::size_t at = text.find(script); at != std::string_view::npos;
       at = text.find(script, at + script.size())) {
    found.push_back({at, script.size(), true});
  }
  std::size_t const scripts = found.size();
  std::size_t from = 0;
  for (std::size_t i = 0; i <= scripts; ++i) {
    std::size_t const end = i < scripts ? found[i].at : text.size();
    for (std::size_t at = text.find(style, from);
         at != std::string_view::npos && at + style.size() <= end;
         at = text.find(style, at + style.size())) {
      found.push_back({at, style.size(), false});
    }
    if (i < scripts) from = found[i].at + found[i].size;
  }
  std::sort(found.begin(), found.end(),
            [](Placeholder const& a, Placeholder const& b) { return a.at < b.at; });
  return found;
}

// What every answer of one HTML page shares: built at the page's first answer.
struct PageAnswer {
  // What it was built from.
  AssetEntry const* entry = nullptr;
  std::span<std::string_view const> global_hashes;
  std::span<PageHashes const> page_hashes;
  bool allow = false;
  CspMap configured;

  std::string text;  // invalid UTF-8 replaced; placeholders not yet filled
  std::vector<Placeholder> placeholders;
  std::string policy;  // without nonces
  // Where in `policy` each kind's nonces go: after the directive's sources, before its hashes.
  std::size_t script_at = std::string::npos;
  std::size_t style_at = std::string::npos;

  bool built_from(AssetTable const& table, AssetEntry const* e, CspMap const& map,
                  bool allow_modification) const noexcept {
    return entry == e && allow == allow_modification &&
           global_hashes.data() == table.global_script_hashes.data() &&
           global_hashes.size() == table.global_script_hashes.size() &&
           page_hashes.data() == table.page_hashes.data() &&
           page_hashes.size() == table.page_hashes.size() && same_map(configured, map);
  }
};

// Writes `map` the way `to_policy_text` does, followed, for the directives named "script-src"
// and "style-src" when `script` / `style` is set, by the directive's hashes; records where the
// nonces belong.
void write_policy(PageAnswer& page, CspMap const& map, bool script, bool style,
                  std::span<std::string_view const> const (&script_hashes)[2],
                  std::span<std::string_view const> style_hashes) {
  std::string& out = page.policy;
  std::size_t length = 0;
  for (auto const& [name, sources] : map) {
    length += name.size() + 3;
    if (auto const* text = std::get_if<std::string>(&sources.value)) {
      length += text->size();
    } else {
      for (std::string const& s : std::get<std::vector<std::string>>(sources.value)) {
        length += s.size() + 1;
      }
    }
  }
  for (auto group : script_hashes) length += group.size() * 46;
  length += style_hashes.size() * 46;
  out.reserve(length);

  bool first = true;
  for (auto const& [name, sources] : map) {
    if (!first) out += "; ";
    first = false;
    out += name;
    if (auto const* text = std::get_if<std::string>(&sources.value)) {
      if (!text->empty()) {
        out += ' ';
        out += *text;
      }
    } else {
      for (std::string const& source : std::get<std::vector<std::string>>(sources.value)) {
        out += ' ';
        out += source;
      }
    }
    auto append_hashes = [&out](std::span<std::string_view const> hashes) {
      for (std::string_view h : hashes) {
        out += ' ';
        out += h;
      }
    };
    if (script && name == "script-src") {
      page.script_at = out.size();
      for (auto group : script_hashes) append_hashes(group);
    } else if (style && name == "style-src") {
      page.style_at = out.size();
      append_hashes(style_hashes);
    }
  }
}

std::shared_ptr<PageAnswer const> build_page(AssetTable const& table, AssetEntry const* entry,
                                             CspMap const& configured, bool allow) {
  auto page = std::make_shared<PageAnswer>();
  page->entry = entry;
  page->global_hashes = table.global_script_hashes;
  page->page_hashes = table.page_hashes;
  page->allow = allow;
  page->configured = configured;
  page->text =
      to_utf8_lossy(std::string_view(reinterpret_cast<char const*>(entry->data), entry->size));
  if (!allow) {
    page->policy = to_policy_text(configured);
    return page;
  }
  page->placeholders = find_placeholders(page->text);
  std::size_t script_nonces = 0;
  for (Placeholder const& p : page->placeholders) script_nonces += p.script ? 1 : 0;
  std::size_t const style_nonces = page->placeholders.size() - script_nonces;

  PageHashes const* hashes = table.page(entry->key);
  std::span<std::string_view const> const page_scripts =
      hashes ? hashes->script_hashes() : std::span<std::string_view const>{};
  std::span<std::string_view const> const page_styles =
      hashes ? hashes->style_hashes() : std::span<std::string_view const>{};
  bool const script =
      script_nonces > 0 || !table.global_script_hashes.empty() || !page_scripts.empty();
  bool const style = style_nonces > 0 || !page_styles.empty();

  CspMap map = configured;
  if (script) add_self(map, "script-src");
  if (style) add_self(map, "style-src");
  std::span<std::string_view const> const script_hashes[2] = {table.global_script_hashes,
                                                              page_scripts};
  write_policy(*page, map, script, style, script_hashes, page_styles);
  return page;
}

// The pages answered so far, one per page and setting; a page is rebuilt when its answer is
// asked for with another configured policy.
class PageCache {
 public:
  std::shared_ptr<PageAnswer const> get(AssetTable const& table, AssetEntry const* entry,
                                        CspMap const& configured, bool allow) {
    {
      std::lock_guard const lock(mutex_);
      for (auto const& page : pages_) {
        if (page->built_from(table, entry, configured, allow)) return page;
      }
    }
    // Built outside the lock; two threads that race here build the same page twice.
    std::shared_ptr<PageAnswer const> built = build_page(table, entry, configured, allow);
    std::lock_guard const lock(mutex_);
    for (auto& page : pages_) {
      if (page->entry == entry && page->allow == allow) {
        page = built;
        return built;
      }
    }
    pages_.push_back(built);
    return built;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<PageAnswer const>> pages_;
};

PageCache& page_cache() {
  static PageCache cache;
  return cache;
}

void append_nonces(std::string& out, std::vector<std::uint64_t> const& nonces) {
  for (std::uint64_t n : nonces) {
    out += " 'nonce-";
    out += std::to_string(n);
    out += '\'';
  }
}

// One answer of a page: its text and policy with fresh nonces spliced in.
Asset answer_page(PageAnswer const& page, std::string_view mime) {
  if (page.placeholders.empty()) return Asset::owned(page.text, mime, page.policy);

  std::vector<std::uint64_t> script_nonces;
  std::vector<std::uint64_t> style_nonces;
  std::string text;
  text.reserve(page.text.size() + page.placeholders.size() * 20);
  std::size_t from = 0;
  for (Placeholder const& p : page.placeholders) {
    text.append(page.text, from, p.at - from);
    std::uint64_t const n = random_nonce();
    text += std::to_string(n);
    (p.script ? script_nonces : style_nonces).push_back(n);
    from = p.at + p.size;
  }
  text.append(page.text, from);

  struct Splice {
    std::size_t at;
    std::vector<std::uint64_t> const* nonces;
  };
  std::array<Splice, 2> splices = {
      {{page.script_at, &script_nonces}, {page.style_at, &style_nonces}}};
  if (splices[1].at < splices[0].at) std::swap(splices[0], splices[1]);
  std::string policy;
  policy.reserve(page.policy.size() + page.placeholders.size() * 30);
  std::size_t done = 0;
  for (Splice const& s : splices) {
    if (s.at == std::string::npos) break;
    policy.append(page.policy, done, s.at - done);
    append_nonces(policy, *s.nonces);
    done = s.at;
  }
  policy.append(page.policy, done);
  return Asset::owned(std::move(text), mime, std::move(policy));
}

}  // namespace

Asset Asset::owned(std::string text, std::string_view mime, std::optional<std::string> csp) {
  Asset a;
  a.mime = mime;
  a.csp = std::move(csp);
  a.body_ = std::move(text);
  return a;
}

std::string Asset::take_body() {
  if (auto* text = std::get_if<std::string>(&body_)) return std::move(*text);
  return std::string(std::get<std::string_view>(body_));
}

namespace {

std::string_view bytes_of(AssetEntry const& entry) noexcept {
  return {reinterpret_cast<char const*>(entry.data), entry.size};
}

// Every answer but the common one (below): a path that steps 1 to 4 change, a fallback, a
// page. Kept out of line, so that the common answer pays for none of its stack or registers.
[[gnu::noinline]] std::optional<Asset> lookup_rest(AssetTable const& table,
                                                   CspMap const& configured, bool allow,
                                                   std::string_view path, AssetEntry const* entry) {
  std::string_view mime;
  if (entry != nullptr && !entry->mime.empty()) {
    mime = entry->mime;
  } else {
    std::string storage;
    std::string_view const requested = requested_path(path, storage);
    entry = resolve(table, requested);
    if (entry == nullptr) return std::nullopt;
    mime = mime_type(bytes_of(*entry), requested);
  }
  if (!entry->key.ends_with(".html")) return Asset::borrowed(bytes_of(*entry), mime);
  auto const page = page_cache().get(table, entry, configured, allow);
  return answer_page(*page, mime);
}

}  // namespace

std::optional<Asset> lookup_asset(AssetTable const& table, CspMap const& configured,
                                  bool allow_csp_modification, std::string_view path) noexcept {
  // The common request is the key of an entry other than a page, as it stands: the table knows
  // which keys steps 1 to 4 leave unchanged, and the type of their answer.
  AssetEntry const* entry = table.find(path);
  if (entry != nullptr && !entry->mime.empty() && !entry->key.ends_with(".html")) [[likely]] {
    return Asset::borrowed(bytes_of(*entry), entry->mime);
  }
  return lookup_rest(table, configured, allow_csp_modification, path, entry);
}

}  // namespace platform::webapp
