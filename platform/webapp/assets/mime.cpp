/*
 * Chooses the MIME type of an asset: sniff_mime_type tests the leading bytes against a table of
 * signatures, trying only those a precomputed per-first-byte bit set allows, in table order;
 * extension_mime_type maps the text after the last dot through a small table; mime_type prefers a
 * sniffed type unless it is text/plain or the path ends in ".svg", and otherwise falls back to the
 * extension.
 */
#include "platform/webapp/assets/mime.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace platform::webapp {
namespace {

using namespace std::string_view_literals;
using Bytes = std::string_view;

// Bounds-checked prefix test at offset at; false when b is too short, never reading past its end.
bool starts(Bytes b, Bytes prefix, std::size_t at = 0) noexcept {
  return b.size() >= at + prefix.size() && b.substr(at, prefix.size()) == prefix;
}

// Reads as unsigned so bytes above 0x7F compare and shift as 0 to 255, not as negative values.
unsigned byte(Bytes b, std::size_t i) noexcept { return static_cast<unsigned char>(b[i]); }

// A DOS stub counts as a PE image only when the offset at 0x3C points at "PE\0\0": "MZ" alone
// is a common start of text.
bool is_pe(Bytes b) noexcept {
  if (!starts(b, "MZ") || b.size() < 0x40) return false;
  // The offset is stored little-endian in bytes 0x3C to 0x3F.
  std::uint32_t const offset = byte(b, 0x3C) | byte(b, 0x3D) << 8 | byte(b, 0x3E) << 16 |
                               static_cast<std::uint32_t>(byte(b, 0x3F)) << 24;
  // b.size() >= 0x40 was checked, so b.size() - 4 cannot wrap; an offset past the end yields
  // false.
  return offset <= b.size() - 4 && starts(b, std::string_view("PE\0\0", 4), offset);
}

bool is_mp4(Bytes b) noexcept {
  // Files shorter than 12 bytes are rejected before the brand at bytes 8 to 11 is read.
  if (!starts(b, "ftyp", 4) || b.size() < 12) return false;
  static constexpr std::array<Bytes, 12> brands = {"isom", "iso2", "iso4", "iso5", "iso6", "mp41",
                                                   "mp42", "avc1", "dash", "M4V ", "MSNV", "f4v "};
  for (Bytes brand : brands) {
    if (b.substr(8, 4) == brand) return true;
  }
  return false;
}

bool is_mp3(Bytes b) noexcept {
  if (starts(b, "ID3")) return true;
  // An MPEG audio frame header: 11 sync bits, then MPEG-1 layer III.
  return b.size() >= 2 && byte(b, 0) == 0xFF && (byte(b, 1) & 0xFE) == 0xFA;
}

bool is_ico(Bytes b) noexcept {
  // At least one of bytes 4 and 5 must be non-zero, so a run of zeros after this prefix is not
  // taken as an icon.
  return b.size() >= 6 && starts(b, std::string_view("\0\0\1\0", 4)) &&
         (byte(b, 4) | byte(b, 5)) != 0;
}

// The HTML patterns of the WHATWG MIME sniffing standard: optional leading white space, then a
// case-insensitive tag, then a tag-terminating byte (space or ">").
bool is_html(Bytes b) noexcept {
  std::size_t i = 0;
  // A file of only white space leaves i at its end and matches no tag.
  while (i < b.size() &&
         (b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r' || b[i] == ' ')) {
    ++i;
  }
  static constexpr std::array<Bytes, 17> tags = {"<!DOCTYPE HTML",
                                                 "<HTML",
                                                 "<HEAD",
                                                 "<SCRIPT",
                                                 "<IFRAME",
                                                 "<H1",
                                                 "<DIV",
                                                 "<FONT",
                                                 "<TABLE",
                                                 "<A",
                                                 "<STYLE",
                                                 "<TITLE",
                                                 "<B",
                                                 "<BODY",
                                                 "<BR",
                                                 "<P",
                                                 "<!--"};
  for (Bytes tag : tags) {
    // A tag needs one more byte after it for the terminator check; a shorter file skips the tag
    // rather than reading past the end.
    if (b.size() < i + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      char c = b[i + k];
      // Only the file's bytes are uppercased; the tags are written uppercase, so "<html>" and
      // "<HtMl " both match.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == tag[k];
    }
    char const end = b[i + tag.size()];
    // The terminator keeps short tags from matching longer ones: "<B" fails on "<BODY>" because
    // "O" follows, so "<BODY" and "<BR" need their own entries.
    if (same && (end == ' ' || end == '>')) return true;
  }
  return false;
}

struct Signature {
  Bytes leads;  // the bytes a match can start with; empty: any
  // Called only for non-empty input whose first byte is in leads.
  bool (*matches)(Bytes) noexcept;
  std::string_view type;
};

// Binary formats first; their signatures cannot start a text file of the table.
constexpr std::array<Signature, 26> kSignatures = {{
    {"M"sv, is_pe, "application/vnd.microsoft.portable-executable"},
    {"\x7F"sv, [](Bytes b) noexcept { return starts(b, "\177ELF"); }, "application/x-executable"},
    {"\0"sv, [](Bytes b) noexcept { return starts(b, std::string_view("\0asm\1\0\0\0", 8)); },
     "application/wasm"},
    {"P"sv,
     [](Bytes b) noexcept {
       return starts(b, "PK\x03\x04") || starts(b, "PK\x05\x06") || starts(b, "PK\x07\x08");
     },
     "application/zip"},
    {"\x1F"sv, [](Bytes b) noexcept { return starts(b, "\x1F\x8B\x08"); }, "application/gzip"},
    {"%"sv, [](Bytes b) noexcept { return starts(b, "%PDF-"); }, "application/pdf"},
    {"\x89"sv, [](Bytes b) noexcept { return starts(b, "\x89PNG\r\n\x1A\n"); }, "image/png"},
    {"\xFF"sv, [](Bytes b) noexcept { return starts(b, "\xFF\xD8\xFF"); }, "image/jpeg"},
    {"G"sv, [](Bytes b) noexcept { return starts(b, "GIF87a") || starts(b, "GIF89a"); },
     "image/gif"},
    {"R"sv, [](Bytes b) noexcept { return starts(b, "RIFF") && starts(b, "WEBP", 8); },
     "image/webp"},
    {"\0"sv, is_ico, "image/vnd.microsoft.icon"},
    {"w"sv, [](Bytes b) noexcept { return starts(b, "wOFF"); }, "application/font-woff"},
    {"w"sv, [](Bytes b) noexcept { return starts(b, "wOF2"); }, "application/font-woff"},
    {"\0"sv, [](Bytes b) noexcept { return starts(b, std::string_view("\0\1\0\0\0", 5)); },
     "application/font-sfnt"},
    {"O"sv, [](Bytes b) noexcept { return starts(b, "OTTO"); }, "application/font-sfnt"},
    {""sv, is_mp4, "video/mp4"},
    {"\x1A"sv, [](Bytes b) noexcept { return starts(b, "\x1A\x45\xDF\xA3"); }, "video/webm"},
    {"I\xFF"sv, is_mp3, "audio/mpeg"},
    {"O"sv, [](Bytes b) noexcept { return starts(b, "OggS"); }, "audio/ogg"},
    {"R"sv, [](Bytes b) noexcept { return starts(b, "RIFF") && starts(b, "WAVE", 8); },
     "audio/wav"},
    {"f"sv, [](Bytes b) noexcept { return starts(b, "fLaC"); }, "audio/flac"},
    {"\t\n\f\r <"sv, is_html, "text/html"},
    {"<"sv, [](Bytes b) noexcept { return starts(b, "<?xml"); }, "text/xml"},
    {"\xEF"sv, [](Bytes b) noexcept { return starts(b, "\xEF\xBB\xBF"); }, "text/plain"},
    {"\xFE"sv, [](Bytes b) noexcept { return starts(b, "\xFE\xFF"); }, "text/plain"},
    {"\xFF"sv, [](Bytes b) noexcept { return starts(b, "\xFF\xFE"); }, "text/plain"},
}};

// For each first byte, the signatures that a file starting with it may match, as a bit set in
// table order; sniffing then tests only those instead of searching every signature's leads.
constexpr std::array<std::uint32_t, 256> kCandidates = [] {
  // A uint32_t holds one bit per signature, so the table may grow to 32 entries.
  static_assert(kSignatures.size() <= 32);
  std::array<std::uint32_t, 256> out{};
  for (std::size_t i = 0; i < kSignatures.size(); ++i) {
    for (std::size_t b = 0; b < 256; ++b) {
      // A signature with empty leads, as video/mp4's, sets its bit for all 256 first bytes.
      bool leads = kSignatures[i].leads.empty();
      for (char c : kSignatures[i].leads) leads = leads || static_cast<unsigned char>(c) == b;
      if (leads) out[b] |= std::uint32_t{1} << i;
    }
  }
  return out;
}();

bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view sniff_mime_type(std::string_view bytes) noexcept {
  // Empty input has no first byte to index with and sniffs as no type.
  if (bytes.empty()) return {};
  // set &= set - 1 clears the lowest bit and countr_zero gives its index, so candidates are tried
  // in table order and the first match wins; for a first byte "R" the order is webp, mp4, then
  // wav.
  for (std::uint32_t set = kCandidates[byte(bytes, 0)]; set != 0; set &= set - 1) {
    Signature const& s = kSignatures[static_cast<std::size_t>(std::countr_zero(set))];
    if (s.matches(bytes)) return s.type;
  }
  return {};
}

std::string_view extension_mime_type(std::string_view requested_path) noexcept {
  std::size_t const dot = requested_path.rfind('.');
  // Without a dot the whole path is compared as the extension, so "README" is looked up as is and
  // falls to the default.
  std::string_view const ext =
      dot == std::string_view::npos ? requested_path : requested_path.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Row, 16> kRows = {{
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (Row const& row : kRows) {
    // The size and first-byte tests are cheap filters before the full compare; ext[0] is read only
    // when sizes match and no row extension is empty, so an empty ext is never indexed.
    if (row.ext.size() == ext.size() && row.ext[0] == ext[0] && row.ext == ext) return row.type;
  }
  // Any extension not in the table, case included, such as "htm" or "CSS", gets text/html.
  return "text/html";
}

std::string_view mime_type(std::string_view bytes, std::string_view requested_path) noexcept {
  // An ".svg" path skips sniffing, so it gets image/svg+xml from the extension even when its bytes
  // would sniff as XML or HTML.
  if (!ends_with(requested_path, ".svg")) {
    std::string_view const sniffed = sniff_mime_type(bytes);
    // A text/plain or empty sniff defers to the extension, so a text-signature file named "a.css"
    // still gets text/css.
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return extension_mime_type(requested_path);
}

}  // namespace platform::webapp
