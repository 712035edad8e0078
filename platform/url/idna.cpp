#include "platform/url/idna.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url::detail {
namespace {

struct MapEntry {
  char32_t first;
  std::uint16_t offset;
  std::uint8_t length;
  std::uint8_t status;
};
struct CodeRange {
  char32_t first, last;
};
struct ClassRange {
  char32_t first, last;
  std::uint8_t value;
};
struct CombiningClass {
  char32_t code_point;
  std::uint8_t rank;  // orders like the canonical combining class; 0 is never stored
};
struct Decomposition {
  char32_t code_point;
  std::uint16_t offset;
  std::uint8_t length;
};
struct Composition {
  char32_t first, second, composite;
};

#include "platform/url/idna_tables.inc"

enum Status : std::uint8_t { kValid, kMapped, kDeviation, kIgnored, kDisallowed };
enum Joining : std::uint8_t { kJoinNone, kJoinL, kJoinD, kJoinR, kJoinT };
enum Bidi : std::uint8_t { kOther, kL, kR, kAL, kAN, kEN, kES, kCS, kET, kON, kBN, kNSM };

constexpr std::size_t map_index(char32_t cp) {
  auto it = std::upper_bound(std::begin(kMapTable), std::end(kMapTable), cp,
                             [](char32_t v, const MapEntry& e) { return v < e.first; });
  return static_cast<std::size_t>(std::prev(it) - std::begin(kMapTable));
}

// The entries of the ASCII code points, looked up once at compile time: most labels of a
// domain outside ASCII are themselves ASCII.
static_assert(std::size(kMapTable) <= 0x10000);
constexpr auto kAsciiMapIndex = [] {
  std::array<std::uint16_t, 128> t{};
  for (char32_t cp = 0; cp < 128; ++cp) t[cp] = static_cast<std::uint16_t>(map_index(cp));
  return t;
}();

const MapEntry& map_entry(char32_t cp) {
  return kMapTable[cp < 128 ? kAsciiMapIndex[cp] : map_index(cp)];
}

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

template <std::size_t N>
constexpr std::uint8_t class_of(const ClassRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t v, const ClassRange& r) { return v < r.first; });
  if (it == std::begin(table) || cp > std::prev(it)->last) return 0;
  return std::prev(it)->value;
}

// The bidirectional classes of the ASCII code points, found at compile time like their entries.
constexpr auto kAsciiBidi = [] {
  std::array<std::uint8_t, 128> t{};
  for (char32_t cp = 0; cp < 128; ++cp) t[cp] = class_of(kBidiClasses, cp);
  return t;
}();

std::uint8_t bidi_class(char32_t c) { return c < 128 ? kAsciiBidi[c] : class_of(kBidiClasses, c); }

// --- canonical normalization (NFC) -----------------------------------------------------------

constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
                   kSCount = kLCount * kNCount;

std::uint8_t combining_class(char32_t cp) {
  if (cp < 0x300) return 0;
  auto it = std::lower_bound(std::begin(kCombiningClasses), std::end(kCombiningClasses), cp,
                             [](const CombiningClass& c, char32_t v) { return c.code_point < v; });
  return it != std::end(kCombiningClasses) && it->code_point == cp ? it->rank : 0;
}

void decompose(char32_t cp, std::u32string& out) {
  if (cp >= kSBase && cp < kSBase + kSCount) {
    const char32_t s = cp - kSBase;
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  auto it = std::lower_bound(std::begin(kDecompositions), std::end(kDecompositions), cp,
                             [](const Decomposition& d, char32_t v) { return d.code_point < v; });
  if (it != std::end(kDecompositions) && it->code_point == cp) {
    out.append(kDecompPool + it->offset, it->length);
  } else {
    out.push_back(cp);
  }
}

char32_t compose_pair(char32_t a, char32_t b) {
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount) {
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  }
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
      b < kTBase + kTCount) {
    return a + (b - kTBase);
  }
  auto it =
      std::lower_bound(std::begin(kCompositions), std::end(kCompositions), std::pair{a, b},
                       [](const Composition& c, std::pair<char32_t, char32_t> v) {
                         return c.first < v.first || (c.first == v.first && c.second < v.second);
                       });
  if (it != std::end(kCompositions) && it->first == a && it->second == b) return it->composite;
  return 0;
}

// Rewrites `s` in NFC; `work` is scratch space.
void to_nfc(std::u32string& s, std::u32string& work) {
  if (std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x300; })) return;
  work.clear();
  for (char32_t c : s) decompose(c, work);
  // Canonical ordering: each run of non-starters sorted stably by combining class.
  for (std::size_t i = 0; i < work.size();) {
    if (combining_class(work[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < work.size() && combining_class(work[end]) != 0) ++end;
    if (end - i > 1) {
      std::stable_sort(work.begin() + static_cast<std::ptrdiff_t>(i),
                       work.begin() + static_cast<std::ptrdiff_t>(end), [](char32_t a, char32_t b) {
                         return combining_class(a) < combining_class(b);
                       });
    }
    i = end;
  }
  s.clear();
  std::size_t starter = std::u32string::npos;
  int last_class = 256;  // before the first starter nothing composes
  for (char32_t c : work) {
    const int cc = combining_class(c);
    if (starter != std::u32string::npos && (last_class < cc || last_class == 0)) {
      if (const char32_t composite = compose_pair(s[starter], c)) {
        s[starter] = composite;
        continue;
      }
    }
    if (cc == 0) starter = s.size();
    last_class = cc;
    s.push_back(c);
  }
}

// --- Punycode (RFC 3492) ---------------------------------------------------------------------

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kMaxInt = 0x7fffffff;

// Punycode takes time quadratic in the label's length, so labels that need it are limited to
// this many code points (DNS allows 63), and domains outside ASCII to kMaxDomainBytes.
constexpr std::size_t kMaxPunycodeLabel = 1024;
constexpr std::size_t kMaxDomainBytes = 65536;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
}

// Decodes the ASCII text after "xn--" into `out`; false when it is no valid Punycode.
bool punycode_decode(std::string_view in, std::u32string& out) {
  out.clear();
  std::size_t pos = 0;
  if (const auto dash = in.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t j = 0; j < dash; ++j) out.push_back(static_cast<unsigned char>(in[j]));
    pos = dash + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return false;
      const char c = in[pos++];
      std::uint32_t digit = kBase;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0') + 26;
      if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
      if (digit >= kBase || digit > (kMaxInt - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    const auto length = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMaxInt - n) return false;
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    if (out.size() == kMaxPunycodeLabel) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

bool punycode_encode(std::u32string_view label, std::string& out) {
  if (label.size() > kMaxPunycodeLabel) return false;
  std::uint32_t n = 128, delta = 0, bias = 72, basic = 0;
  for (char32_t c : label) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++basic;
    }
  }
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  while (handled < label.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta > kMaxInt) return false;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out.push_back(encode_digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encode_digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

// --- validity criteria (UTS #46 section 4.1) -------------------------------------------------

bool joiners_ok(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    if (i > 0 && in_ranges(kViramas, label[i - 1])) continue;
    if (c == 0x200D) return false;
    // (Joining_Type:{L,D})(Joining_Type:T)* ZWNJ (Joining_Type:T)*(Joining_Type:{R,D})
    std::size_t j = i;
    std::uint8_t before = kJoinNone;
    while (j > 0 && (before = class_of(kJoiningTypes, label[j - 1])) == kJoinT) --j;
    if (j == 0 || (before != kJoinL && before != kJoinD)) return false;
    std::size_t k = i + 1;
    std::uint8_t after = kJoinNone;
    while (k < label.size() && (after = class_of(kJoiningTypes, label[k])) == kJoinT) ++k;
    if (k == label.size() || (after != kJoinR && after != kJoinD)) return false;
  }
  return true;
}

// RFC 5893 section 2, conditions 1 to 6.
bool bidi_ok(std::u32string_view label) {
  const std::uint8_t first = bidi_class(label.front());
  if (first != kL && first != kR && first != kAL) return false;
  const bool rtl = first != kL;
  bool has_en = false, has_an = false;
  std::uint8_t last_strong = kOther;  // last class that is not NSM
  for (char32_t c : label) {
    const std::uint8_t b = bidi_class(c);
    switch (b) {
      case kR:
      case kAL:
      case kAN:
        if (!rtl) return false;
        break;
      case kL:
        if (rtl) return false;
        break;
      case kEN:
      case kES:
      case kCS:
      case kET:
      case kON:
      case kBN:
      case kNSM:
        break;
      default:
        return false;
    }
    has_en |= b == kEN;
    has_an |= b == kAN;
    if (b != kNSM) last_strong = b;
  }
  if (rtl) {
    if (has_en && has_an) return false;
    return last_strong == kR || last_strong == kAL || last_strong == kEN || last_strong == kAN;
  }
  return last_strong == kL || last_strong == kEN;
}

bool label_valid(std::u32string_view label, bool bidi_domain) {
  if (label.empty()) return true;
  if (label.starts_with(U"xn--")) return false;
  if (in_ranges(kMarks, label.front())) return false;
  for (char32_t c : label) {
    if (c == U'.') return false;
    const std::uint8_t status = map_entry(c).status;
    if (status != kValid && status != kDeviation) return false;
  }
  return joiners_ok(label) && (!bidi_domain || bidi_ok(label));
}

bool is_bidi_char(char32_t c) {
  const std::uint8_t b = bidi_class(c);
  return b == kR || b == kAL || b == kAN;
}

struct Label {
  std::size_t begin, size;
  bool from_punycode;
};

struct Scratch {
  std::u32string mapped, work, decoded, copy;
  std::string ascii;
  std::vector<Label> labels;
};

}  // namespace

Decoded decode_utf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size() || b(i) < lower || b(i) > upper) return {0xFFFD, i};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, need + 1};
}

bool domain_to_ascii(std::string_view domain, std::string& out) {
  if (domain.size() > kMaxDomainBytes) return false;
  thread_local Scratch scratch;
  std::u32string& mapped = scratch.mapped;
  mapped.clear();
  // 1. Map.
  for (std::size_t i = 0; i < domain.size();) {
    const Decoded d = decode_utf8(domain.substr(i));
    i += d.length;
    const MapEntry& e = map_entry(d.code_point);
    if (e.status == kIgnored) continue;
    if (e.status == kMapped) {
      mapped.append(kMapPool + e.offset, e.length);
    } else {
      mapped.push_back(d.code_point);
    }
  }
  // 2. Normalize.
  to_nfc(mapped, scratch.work);

  // 3. Break, and 4. convert labels in "xn--" form to their decoding. `decoded` holds the
  // converted domain; `labels` indexes it.
  std::u32string& decoded = scratch.decoded;
  decoded.clear();
  scratch.labels.clear();
  std::u32string_view rest = mapped;
  while (true) {
    const std::size_t dot = rest.find(U'.');
    const std::u32string_view label = rest.substr(0, dot);
    Label entry{decoded.size(), 0, false};
    if (label.starts_with(U"xn--")) {
      entry.from_punycode = true;
      scratch.ascii.clear();
      for (char32_t c : label.substr(4)) {
        if (c >= 0x80) return false;
        scratch.ascii.push_back(static_cast<char>(c));
      }
      if (!punycode_decode(scratch.ascii, scratch.work)) return false;
      if (std::all_of(scratch.work.begin(), scratch.work.end(),
                      [](char32_t c) { return c < 0x80; })) {
        return false;  // empty, or only ASCII
      }
      decoded.append(scratch.work);
    } else {
      decoded.append(label);
    }
    entry.size = decoded.size() - entry.begin;
    scratch.labels.push_back(entry);
    if (dot == std::u32string_view::npos) break;
    decoded.push_back(U'.');
    rest.remove_prefix(dot + 1);
  }
  const bool bidi_domain = std::any_of(decoded.begin(), decoded.end(), is_bidi_char);

  // Validate, then 5. convert each label with code points outside ASCII to Punycode.
  const std::size_t start = out.size();
  for (const Label& entry : scratch.labels) {
    const std::u32string_view label = std::u32string_view(decoded).substr(entry.begin, entry.size);
    if (entry.from_punycode) {
      scratch.copy.assign(label);
      to_nfc(scratch.copy, scratch.work);
      if (scratch.copy != label) return false;
    }
    if (!label_valid(label, bidi_domain)) return false;
    if (&entry != scratch.labels.data()) out.push_back('.');
    if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
      for (char32_t c : label) out.push_back(static_cast<char>(c));
    } else {
      out.append("xn--");
      if (!punycode_encode(label, out)) return false;
    }
  }
  return out.size() > start;
}

}  // namespace platform::url::detail
