#include "platform/url/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/url/idna.hpp"

namespace platform::url {
namespace {

// Percent-encode sets, one bit each, for the ASCII bytes; every byte above 0x7E is in all.
enum EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  const auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) t[static_cast<std::size_t>(c)] = 0xff;
  }
  constexpr std::uint8_t kQueryAndAbove = kQuery | kSpecialQuery | kPath | kUserinfo;
  add(" \"<>", kFragment | kQueryAndAbove);
  add("`", kFragment | kPath | kUserinfo);
  add("#", kQueryAndAbove);
  add("'", kSpecialQuery);
  add("?^{}", kPath | kUserinfo);
  add("/:;=@[\\]|", kUserinfo);
  return t;
}
constexpr std::array<std::uint8_t, 256> kEncode = make_encode_table();

constexpr bool is_forbidden_host(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// Classes of bytes for the scans that take whole runs at once.
enum ByteClass : std::uint8_t {
  // In an authority: what ends it, and what its parts must look for.
  kEndsAuthority = 1,         // '/', '?', '#'
  kEndsSpecialAuthority = 2,  // '\\', which ends the authority of a special URL only
  kAtSign = 4,
  kColon = 8,
  // In a domain: what keeps it from being appended as it is.
  kUpper = 16,
  kPercent = 32,
  kNonAscii = 64,
  kForbiddenDomain = 128,  // a forbidden domain code point other than '%'
};

constexpr std::array<std::uint8_t, 256> make_class_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    auto& v = t[static_cast<std::size_t>(c)];
    if (c != '%' && is_forbidden_domain(static_cast<char>(c))) v |= kForbiddenDomain;
    if (c >= 0x80) v |= kNonAscii;
    if (c >= 'A' && c <= 'Z') v |= kUpper;
  }
  for (char c : std::string_view("/?#")) t[static_cast<unsigned char>(c)] |= kEndsAuthority;
  t['\\'] |= kEndsSpecialAuthority;
  t['@'] |= kAtSign;
  t[':'] |= kColon;
  t['%'] |= kPercent;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = make_class_table();

// Bytes at which a run of path bytes stops: a byte of the path percent-encode set (which holds
// '?' and '#'), '/' and '\\'.
constexpr std::array<bool, 256> make_path_stop_table() {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = kEncode[c] & kPath;
  t['/'] = t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kPathStop = make_path_stop_table();

// Bytes at which a run of path bytes that spans segments stops: those above but '/', and the
// '.' and '%' with which every dot segment begins.
constexpr std::array<bool, 256> make_path_look_table() {
  std::array<bool, 256> t = kPathStop;
  t['/'] = false;
  t['.'] = t['%'] = true;
  return t;
}
constexpr std::array<bool, 256> kPathLook = make_path_look_table();

// Bytes of a scheme after its first letter.
constexpr std::array<bool, 256> make_scheme_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                     (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }
  return t;
}
constexpr std::array<bool, 256> kSchemeByte = make_scheme_table();

std::uint8_t class_of(char c) { return kClass[static_cast<unsigned char>(c)]; }

std::uint8_t classes_of(std::string_view s) {
  std::uint8_t seen = 0;
  for (char c : s) seen |= class_of(c);
  return seen;
}

void lower_in_place(std::string& s, std::size_t begin) {
  for (std::size_t i = begin; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] | 0x20);
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

void append_escape(std::string& out, unsigned char b) {
  const char e[3] = {'%', kHex[b >> 4], kHex[b & 15]};
  out.append(e, 3);
}

// Percent-encodes the character at `s[i]`, one ASCII byte or one UTF-8 sequence, onto `out`
// and returns the number of bytes it took. An invalid sequence is written as the encoding of
// U+FFFD.
std::size_t encode_one(std::string_view s, std::size_t i, std::string& out) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    append_escape(out, b);
    return 1;
  }
  const detail::Decoded d = detail::decode_utf8(s.substr(i));
  if (d.code_point == 0xFFFD) {
    out.append("%EF%BF%BD");
  } else {
    for (std::size_t j = 0; j < d.length; ++j) {
      append_escape(out, static_cast<unsigned char>(s[i + j]));
    }
  }
  return d.length;
}

// UTF-8 percent-encodes `s` with `set` onto `out`.
void percent_encode(std::string_view s, EncodeSet set, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && !(kEncode[static_cast<unsigned char>(s[run])] & set)) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    i += encode_one(s, i, out);
  }
}

// What a scheme in lower case makes of a URL: special or not, file or not, and the default
// port (-1 when it has none).
struct SchemeKind {
  bool special = false;
  bool file = false;
  std::int32_t default_port = -1;
};

SchemeKind scheme_kind(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return {true, false, 80};
      break;
    case 3:
      if (scheme == "wss") return {true, false, 443};
      if (scheme == "ftp") return {true, false, 21};
      break;
    case 4:
      if (scheme == "http") return {true, false, 80};
      if (scheme == "file") return {true, true, -1};
      break;
    case 5:
      if (scheme == "https") return {true, false, 443};
      break;
  }
  return {};
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
  const auto dot_at = [s](std::size_t& i) {
    if (i < s.size() && s[i] == '.') {
      i += 1;
      return true;
    }
    if (i + 3 <= s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  std::size_t i = 0;
  return dot_at(i) && dot_at(i) && i == s.size();
}

// --- IPv4 ------------------------------------------------------------------------------------

constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// The IPv4 number parser; nullopt is failure. Values are capped above 2^32 so that nothing
// overflows; a capped value fails every range check that follows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kNumberCap) value = kNumberCap;
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  if (s.ends_with('.')) {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the only part was empty
  }
  // A number, decimal, octal or hexadecimal ("0x" alone included), ends in one of these.
  if (s.empty() || !(is_hex(s.back()) || s.back() == 'x')) return false;
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() && all_digits(last)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (s.ends_with('.') && s.size() > 1) s.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = s.find('.');
    if (count == 4) return std::nullopt;
    const auto n = parse_ipv4_number(s.substr(0, dot));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (address >> shift) & 0xff;
    if (octet >= 100) out.push_back(static_cast<char>('0' + octet / 100));
    if (octet >= 10) out.push_back(static_cast<char>('0' + octet / 10 % 10));
    out.push_back(static_cast<char>('0' + octet % 10));
    if (shift != 0) out.push_back('.');
  }
}

// --- IPv6 ------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  const auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  const auto eof = [&] { return p >= s.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && !eof() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof()) {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      unsigned numbers_seen = 0;
      while (!eof()) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_digit(at(p))) return std::nullopt;
        while (!eof() && is_digit(at(p))) {
          const int number = at(p) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':' && !eof()) {
      ++p;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
  // The first longest run of at least two zero pieces is written as "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out.append(i == 0 ? "::" : ":");
      i += best_len - 1;
      continue;
    }
    char buf[4];
    int n = 0;
    unsigned v = a[i];
    do {
      buf[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out.push_back(buf[--n]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

struct Scratch {
  std::string href, input, decoded;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// True when a byte of `word` is below 0x0E, as tab, line feed and carriage return are.
bool has_byte_below_0e(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
  return ((word - kOnes * 0x0E) & ~word & kHighBits) != 0;
}

// Copies `s` without ASCII tab and newline when it has any; otherwise returns it unchanged.
std::string_view without_tabs_and_newlines(std::string_view s, std::string& buffer) {
  std::size_t i = 0;
  if (s.size() >= 8) {
    // Whole words, the last one overlapping the one before; a word with a byte below 0x0E is
    // looked at byte by byte.
    std::uint64_t word;
    for (; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      if (has_byte_below_0e(word)) break;
    }
    if (i + 8 > s.size()) {
      std::memcpy(&word, s.data() + s.size() - 8, 8);
      if (!has_byte_below_0e(word)) return s;
      i = s.size() - 8;
    }
  }
  while (i < s.size() && !is_tab_or_newline(s[i])) ++i;
  if (i == s.size()) return s;
  buffer.clear();
  for (char c : s) {
    if (!is_tab_or_newline(c)) buffer.push_back(c);
  }
  return buffer;
}

}  // namespace

// Writes the serialization of one URL into `out_` while it parses, recording the component
// offsets in `url_`. Each step returns false at the first failure, with `error_` set.
class Parser {
 public:
  Parser(std::string_view in, std::string& out, Url& url) : in_(in), out_(out), url_(url) {}

  bool parse() {
    if (in_.empty() || !is_alpha(in_[0])) return fail("missing scheme");
    std::size_t p = 1;
    while (p < in_.size() && kSchemeByte[static_cast<unsigned char>(in_[p])]) ++p;
    if (p == in_.size() || in_[p] != ':') return fail("missing scheme");
    out_.append(in_.data(), p);
    lower_in_place(out_, 0);
    url_.scheme_end_ = static_cast<std::uint32_t>(out_.size());
    out_.push_back(':');
    ++p;
    const SchemeKind kind = scheme_kind(std::string_view(out_).substr(0, url_.scheme_end_));
    url_.special_ = kind.special;
    file_ = kind.file;
    default_port_ = kind.default_port;
    mark_no_host();

    if (file_) return parse_file(p);
    if (url_.special_) {
      while (p < in_.size() && (in_[p] == '/' || in_[p] == '\\')) ++p;
      return parse_authority(p);
    }
    if (at(p) == '/') {
      if (at(p + 1) == '/') return parse_authority(p + 2);
      begin_path();
      return parse_path(p + 1);
    }
    return parse_opaque_path(p);
  }

  // The path start state entered by the pathname setter, at the start of `in_`.
  void parse_path_override() {
    url_.authority_end_ = url_.path_begin_ = pos();
    std::size_t p = 0;
    if (url_.special_) {
      if (at(p) == '/' || at(p) == '\\') ++p;
    } else if (p == in_.size()) {
      if (!url_.has_host_) out_.push_back('/');
      end_path();
      return;
    } else if (at(p) == '/') {
      ++p;
    }
    override_ = true;
    begin_path();
    parse_path(p);
  }

  const char* error() const { return error_; }
  void set_file(bool file) { file_ = file; }

 private:
  char at(std::size_t p) const { return p < in_.size() ? in_[p] : '\0'; }
  bool eof(std::size_t p) const { return p >= in_.size(); }

  bool fail(const char* message) {
    error_ = message;
    return false;
  }

  std::uint32_t pos() const { return static_cast<std::uint32_t>(out_.size()); }

  void mark_no_host() {
    const std::uint32_t p = pos();
    url_.username_begin_ = url_.username_end_ = url_.password_begin_ = url_.password_end_ = p;
    url_.host_begin_ = url_.host_end_ = p;
  }

  bool parse_authority(std::size_t p) {
    const std::uint8_t ends =
        url_.special_ ? kEndsAuthority | kEndsSpecialAuthority : kEndsAuthority;
    std::uint8_t seen = 0;
    std::size_t end = p;
    for (; end < in_.size(); ++end) {
      const std::uint8_t c = class_of(in_[end]);
      if (c & ends) break;
      seen |= c;
    }
    const std::string_view authority = in_.substr(p, end - p);
    out_.append("//");
    url_.has_host_ = true;
    mark_no_host();
    std::string_view host = authority;
    if (seen & kAtSign) {
      const std::size_t at_sign = authority.rfind('@');
      const std::string_view userinfo = authority.substr(0, at_sign);
      host = authority.substr(at_sign + 1);
      if (host.empty()) return fail("missing host");
      const std::size_t colon = userinfo.find(':');
      percent_encode(userinfo.substr(0, colon), kUserinfo, out_);
      url_.username_end_ = url_.password_begin_ = url_.password_end_ = pos();
      if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
        out_.push_back(':');
        url_.password_begin_ = pos();
        percent_encode(userinfo.substr(colon + 1), kUserinfo, out_);
        url_.password_end_ = pos();
      }
      if (url_.password_end_ > url_.username_begin_) out_.push_back('@');
      url_.host_begin_ = url_.host_end_ = pos();
    }

    std::size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; (seen & kColon) && i < host.size(); ++i) {
      if (host[i] == '[') inside_brackets = true;
      if (host[i] == ']') inside_brackets = false;
      if (host[i] == ':' && !inside_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos || url_.special_) {
      if (name.empty()) return fail("missing host");
    }
    // Without '@' and ':' the host is the whole authority, whose classes the scan has seen.
    const std::uint8_t host_classes =
        seen & (kAtSign | kColon) ? classes_of(name) : static_cast<std::uint8_t>(seen);
    if (!parse_host(name, !url_.special_, host_classes)) return false;
    url_.host_end_ = pos();
    if (colon != std::string_view::npos && !parse_port(host.substr(colon + 1))) return false;
    return parse_path_start(end);
  }

  bool parse_port(std::string_view digits) {
    if (!all_digits(digits)) {
      return fail("invalid port");
    }
    if (digits.empty()) return true;
    std::uint32_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail("port out of range");
    }
    if (static_cast<std::int32_t>(value) == default_port_) return true;
    url_.port_ = static_cast<std::uint16_t>(value);
    out_.push_back(':');
    append_decimal(value);
    return true;
  }

  void append_decimal(std::uint32_t value) {
    char buf[5];
    int n = 0;
    do {
      buf[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) out_.push_back(buf[--n]);
  }

  // The host parser; writes the serialized host.
  // `seen` is the union of the byte classes of `input`.
  bool parse_host(std::string_view input, bool opaque, std::uint8_t seen) {
    const std::size_t start = out_.size();
    if (input.starts_with('[')) {
      if (!input.ends_with(']')) return fail("unclosed IPv6 address");
      const auto address = parse_ipv6(input.substr(1, input.size() - 2));
      if (!address) return fail("invalid IPv6 address");
      serialize_ipv6(*address, out_);
      return true;
    }
    if (opaque) {
      for (char c : input) {
        if (is_forbidden_host(c)) return fail("forbidden host code point");
      }
      percent_encode(input, kC0Control, out_);
      return true;
    }
    if (!(seen & (kPercent | kNonAscii))) {
      // ASCII and nothing to decode: the domain is the input in lower case.
      if (seen & kForbiddenDomain) return fail("forbidden domain code point");
      out_.append(input);
      if (seen & kUpper) lower_in_place(out_, start);
    } else {
      // Percent-decode; an all-ASCII domain is only lowercased.
      bool ascii = true;
      for (std::size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        if (c == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
          c = static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
          i += 2;
        }
        ascii &= static_cast<unsigned char>(c) < 0x80;
        out_.push_back(to_lower(c));
      }
      if (!ascii) {
        std::string& decoded = scratch().decoded;
        decoded.assign(out_, start);
        out_.resize(start);
        // Lowercasing before mapping changes nothing: mapping lowercases ASCII letters.
        if (!detail::domain_to_ascii(decoded, out_)) return fail("invalid domain");
      }
      if (classes_of(std::string_view(out_).substr(start)) & (kForbiddenDomain | kPercent)) {
        return fail("forbidden domain code point");
      }
    }
    const std::string_view domain = std::string_view(out_).substr(start);
    if (ends_in_number(domain)) {
      const auto address = parse_ipv4(domain);
      if (!address) return fail("invalid IPv4 address");
      out_.resize(start);
      serialize_ipv4(*address, out_);
    }
    return true;
  }

  bool parse_file(std::size_t p) {
    out_.append("//");
    url_.has_host_ = true;
    mark_no_host();
    if (!(at(p) == '/' || at(p) == '\\')) {
      begin_path_at_authority_end();
      return parse_path(p);
    }
    if (!(at(p + 1) == '/' || at(p + 1) == '\\')) {
      begin_path_at_authority_end();
      return parse_path(p + 1);
    }
    // The file host state.
    const std::size_t begin = p + 2;
    std::size_t end = begin;
    while (!eof(end) && at(end) != '/' && at(end) != '\\' && at(end) != '?' && at(end) != '#') {
      ++end;
    }
    const std::string_view buffer = in_.substr(begin, end - begin);
    if (is_drive_letter(buffer)) {
      begin_path_at_authority_end();
      return parse_path(begin);
    }
    if (!buffer.empty()) {
      if (!parse_host(buffer, false, classes_of(buffer))) return false;
      if (std::string_view(out_).substr(url_.host_begin_) == "localhost") {
        out_.resize(url_.host_begin_);
      }
      url_.host_end_ = pos();
    }
    return parse_path_start(end);
  }

  void begin_path_at_authority_end() {
    url_.host_end_ = pos();
    begin_path();
  }

  bool parse_path_start(std::size_t p) {
    if (url_.special_) {
      begin_path();
      return parse_path(at(p) == '/' || at(p) == '\\' ? p + 1 : p);
    }
    url_.authority_end_ = url_.path_begin_ = pos();
    if (eof(p)) return finish_path(p);
    if (at(p) == '/') {
      begin_path();
      return parse_path(p + 1);
    }
    return finish_path(p);  // '?' or '#'
  }

  void begin_path() {
    url_.authority_end_ = url_.path_begin_ = pos();
    segment_ = pos();
    out_.push_back('/');
  }

  // The path state from `p`, with a segment begun; ends at '?', '#' (without state override)
  // or the end of input.
  bool parse_path(std::size_t p) {
    if (file_) {
      // Segment by segment: the first one may be a drive letter.
      do {
        p = take_segment(p);
      } while (next_segment(p));
    } else {
      take_path_runs(p);
    }
    end_path();
    return finish_path(p);
  }

  // Takes the path in runs across segments: only a segment that begins with '.' or '%' can be a
  // dot segment, and only such a segment is taken by itself. Leaves `p` where the path ends.
  void take_path_runs(std::size_t& p) {
    const std::size_t n = in_.size();
    while (true) {
      std::size_t run = p;
      while (run < n && !kPathLook[static_cast<unsigned char>(in_[run])]) ++run;
      out_.append(in_.data() + p, run - p);
      p = run;
      if (p == n) return;
      const char c = in_[p];
      if ((c == '.' || c == '%') && out_.back() == '/') {
        segment_ = pos() - 1;
        p = take_segment(p);
        if (!next_segment(p)) return;
      } else if (c == '.' || c == '%') {
        out_.push_back(c);
        ++p;
      } else if (c == '\\') {
        out_.push_back(url_.special_ ? '/' : '\\');
        ++p;
      } else if (!override_ && (c == '?' || c == '#')) {
        return;
      } else {
        p += encode_one(in_, p, out_);
      }
    }
  }

  // Writes the rest of the current path segment from `p`; returns where it ends: at '/', at '\\'
  // in a special URL, at '?' or '#' without state override, or at the end of input.
  std::size_t take_segment(std::size_t p) {
    const std::size_t n = in_.size();
    while (true) {
      std::size_t run = p;
      while (run < n && !kPathStop[static_cast<unsigned char>(in_[run])]) ++run;
      out_.append(in_.data() + p, run - p);
      p = run;
      if (p == n) return p;
      const char c = in_[p];
      if (c == '/' || (c == '\\' && url_.special_) || (!override_ && (c == '?' || c == '#'))) {
        return p;
      }
      if (c == '\\') {
        out_.push_back(c);  // a plain byte in the path of a URL that is not special
        ++p;
      } else {
        p += encode_one(in_, p, out_);
      }
    }
  }

  // Ends the current segment at `p`. When a slash follows, begins the next segment after it and
  // returns true.
  bool next_segment(std::size_t& p) {
    const bool slash = p < in_.size() && (in_[p] == '/' || (in_[p] == '\\' && url_.special_));
    end_segment(slash);
    if (!slash) return false;
    segment_ = pos();
    out_.push_back('/');
    ++p;
    return true;
  }

  void end_segment(bool slash_follows) {
    const std::string_view segment = std::string_view(out_).substr(segment_ + 1);
    if (segment.empty()) return;
    // A dot segment is ".", "..", or one of them with "%2e" for a dot: at most six bytes.
    if (segment.size() <= 6 && (segment[0] == '.' || segment[0] == '%')) {
      if (is_double_dot(segment)) {
        out_.resize(segment_);
        shorten_path();
        if (!slash_follows) out_.push_back('/');
        return;
      }
      if (is_single_dot(segment)) {
        out_.resize(slash_follows ? segment_ : segment_ + 1);
        return;
      }
    }
    if (file_ && segment_ == url_.path_begin_ && is_drive_letter(segment)) {
      out_[segment_ + 2] = ':';
    }
  }

  void shorten_path() {
    const std::string_view path = std::string_view(out_).substr(url_.path_begin_);
    if (file_ && path.size() == 3 && is_alpha(path[1]) && path[2] == ':') return;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) out_.resize(url_.path_begin_ + slash);
  }

  // A path that begins with an empty segment, in a URL without a host, gets "/." before it.
  void end_path() {
    if (url_.has_host_) return;
    const std::string_view path = std::string_view(out_).substr(url_.path_begin_);
    if (path.starts_with("//")) {
      out_.insert(url_.path_begin_, "/.");
      url_.path_begin_ += 2;
    }
  }

  bool parse_opaque_path(std::size_t p) {
    url_.opaque_path_ = true;
    url_.authority_end_ = url_.path_begin_ = pos();
    std::size_t run = p;
    while (!eof(run) && at(run) != '?' && at(run) != '#') ++run;
    const std::string_view path = in_.substr(p, run - p);
    // A space just before the query or fragment is escaped, so that the serialization keeps it.
    if (path.ends_with(' ') && !eof(run)) {
      percent_encode(path.substr(0, path.size() - 1), kC0Control, out_);
      out_.append("%20");
    } else {
      percent_encode(path, kC0Control, out_);
    }
    return finish_path(run);
  }

  // The query and fragment states, from `p` at '?', '#' or the end of input.
  bool finish_path(std::size_t p) {
    if (at(p) == '?' && !eof(p)) {
      url_.query_begin_ = pos();
      out_.push_back('?');
      // Both query sets hold '#', so the scan for bytes to encode finds the fragment too.
      const EncodeSet set = url_.special_ ? kSpecialQuery : kQuery;
      const std::size_t n = in_.size();
      ++p;
      while (true) {
        std::size_t run = p;
        while (run < n && !(kEncode[static_cast<unsigned char>(in_[run])] & set)) ++run;
        out_.append(in_.data() + p, run - p);
        p = run;
        if (p == n || in_[p] == '#') break;
        p += encode_one(in_, p, out_);
      }
    }
    if (at(p) == '#' && !eof(p)) {
      url_.fragment_begin_ = pos();
      out_.push_back('#');
      percent_encode(in_.substr(p + 1), kFragment, out_);
    }
    return true;
  }

  std::string_view in_;
  std::string& out_;
  Url& url_;
  const char* error_ = "";
  std::uint32_t segment_ = 0;       // offset of the '/' that begins the current path segment
  std::int32_t default_port_ = -1;  // of the scheme; -1 when it has none
  bool file_ = false;
  bool override_ = false;
};

std::expected<Url, ParseError> parse(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  Scratch& s = scratch();
  const std::string_view in = without_tabs_and_newlines(input, s.input);
  if (in.size() > 0x3fffffff) return std::unexpected(ParseError{"input too long"});
  s.href.clear();
  Url url;
  Parser parser(in, s.href, url);
  if (!parser.parse()) return std::unexpected(ParseError{parser.error()});
  if (s.href.size() >= Url::npos) return std::unexpected(ParseError{"URL too long"});
  url.href_.assign(s.href);
  return url;
}

bool Url::set_pathname(std::string_view value) {
  if (opaque_path_) return false;
  Scratch& s = scratch();
  const std::string_view in = without_tabs_and_newlines(value, s.input);
  std::string& out = s.href;
  out.assign(href_, 0, authority_end_);
  const std::size_t suffix_begin = path_end();
  Url next = *this;
  next.query_begin_ = next.fragment_begin_ = npos;
  Parser parser(in, out, next);
  parser.set_file(scheme() == "file");
  parser.parse_path_override();
  const auto shift =
      static_cast<std::int64_t>(out.size()) - static_cast<std::int64_t>(suffix_begin);
  out.append(href_, suffix_begin);
  if (out.size() >= npos) return false;
  if (query_begin_ != npos) next.query_begin_ = static_cast<std::uint32_t>(query_begin_ + shift);
  if (fragment_begin_ != npos) {
    next.fragment_begin_ = static_cast<std::uint32_t>(fragment_begin_ + shift);
  }
  next.href_.assign(out);
  *this = std::move(next);
  return true;
}

}  // namespace platform::url
