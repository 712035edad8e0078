/*
 * Tests content-type detection. Each known signature must sniff to its type, and plain text or
 * near misses must sniff to nothing. Every truncated signature must be read without going past its
 * end. Extensions must map exactly, and the combined lookup must prefer the sniffed type except
 * for plain text or an .svg path. The signature table feeds both the sniffing and the truncation
 * tests, so an entry added there is checked both ways.
 */
#include "platform/webapp/assets/mime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::webapp {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Builds a 0x80-byte image that starts with "MZ" and whose byte at 0x3C holds 0x40, the offset
// where "PE\0\0" is then written; every other byte stays zero.
std::string pe_image() {
  std::string b(0x80, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3C] = 0x40;
  // The explicit length of 4 keeps the two NUL bytes, which the C-string constructor would stop
  // at.
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  return b;
}

// Pairs of input bytes and the expected sniffed type; the "s" literals keep embedded NUL bytes
// that a plain const char* would cut short.
std::vector<std::pair<std::string, std::string>> signatures() {
  return {
      {pe_image(), "application/vnd.microsoft.portable-executable"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"PK\x03\x04rest"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {"%PDF-1.7"s, "application/pdf"},
      {"\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a"s, "image/gif"},
      {"RIFF\x1E\0\0\0WEBPVP8L"s, "image/webp"},
      {"\0\0\1\0\1\0"s, "image/vnd.microsoft.icon"},
      {"wOFF\0\1\0\0"s, "application/font-woff"},
      {"wOF2\0\1\0\0"s, "application/font-woff"},
      {"\0\1\0\0\0\x10"s, "application/font-sfnt"},
      {"OTTO\0\x0A"s, "application/font-sfnt"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0"s,
       "video/mp4"},
      {"ID3\x04\0"s, "audio/mpeg"},
      {"\xFF\xFB\x90\x64"s, "audio/mpeg"},
      {"OggS\0\x02"s, "audio/ogg"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wav"},
      {"<!doctype html>\n<html>"s, "text/html"},
      {"  \n<HTML lang=en>"s, "text/html"},
      {"<script>"s, "text/html"},
      {"<!-- x -->"s, "text/html"},
      {"<?xml version=\"1.0\"?>"s, "text/xml"},
      {"\xEF\xBB\xBFtext"s, "text/plain"},
  };
}

TEST(Mime, SniffsTheSignatures) {
  for (auto const& [b, type] : signatures()) {
    EXPECT_EQ(sniff_mime_type(b), type) << ::testing::PrintToString(b);
  }
}

// Empty input and inputs that resemble a signature but miss it, such as "<htmlx>", "ID", "<a" or a
// RIFF header without WEBP, must all give the empty view.
TEST(Mime, TextWithoutSignatureIsNotSniffed) {
  for (std::string_view text : {""sv, "MZ is not a program"sv, "export const x = 1;"sv,
                                "{\"version\":3}"sv, "body{margin:0}"sv, "<svg xmlns=\"\">"sv,
                                "<htmlx>"sv, "<a"sv, "ID"sv, "RIFF\0\0\0\0WEBX"sv}) {
    EXPECT_EQ(sniff_mime_type(text), "") << text;
  }
}

// Every proper prefix of a signature is too short to match it: no read past the end.
TEST(Mime, TruncatedSignaturesReadOnlyWhatIsThere) {
  // Each signature is tried at every length from 0 up to one byte short of complete.
  for (auto const& [b, type] : signatures()) {
    for (std::size_t n = 0; n < b.size(); ++n) {
      std::string const prefix = b.substr(0, n);  // own allocation, so ASan sees an over-read
      (void)sniff_mime_type(prefix);
    }
  }
  // A 0x3F-byte prefix still has "MZ" and the offset byte at 0x3C, but it ends before offset 0x40,
  // so the "PE" marker is absent and nothing may match.
  EXPECT_EQ(sniff_mime_type(pe_image().substr(0, 0x3F)), "");
}

// Only the exact text after the last dot counts: "a.js.map" looks up "map", "a.JS" differs in
// case, and "a." looks up the empty text, so all three fall back to text/html; "js" has no dot and
// is looked up whole.
TEST(Mime, ExtensionTableIsExact) {
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"a.bin", "application/octet-stream"},
      {"a.css", "text/css"},
      {"a.less", "text/css"},
      {"a.sass", "text/css"},
      {"a.styl", "text/css"},
      {"a.csv", "text/csv"},
      {"a.html", "text/html"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},
      {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"},
      {"a.mp4", "video/mp4"},
      {"a.rtf", "application/rtf"},
      {"a.svg", "image/svg+xml"},
      {"a.txt", "text/plain"},
      {"a.js.map", "text/html"},
      {"a.JS", "text/html"},
      {"a.wasm", "text/html"},
      {"console", "text/html"},
      {"js", "text/javascript"},
      {"dash/127.0.0.1/3000/console", "text/html"},
      {"a.", "text/html"},
      {"", "text/html"},
  };
  for (auto const& [path, type] : cases) EXPECT_EQ(extension_mime_type(path), type) << path;
}

// HTML bytes win over a .js extension, yet an .svg path overrides even a WebP signature. A
// byte-order mark sniffs as text/plain, so the .js extension decides, and text with no signature
// takes the .css extension.
TEST(Mime, SignatureWinsUnlessPlainTextOrSvg) {
  std::string const html = "<!DOCTYPE html><html></html>";
  std::string const webp = "RIFF\x1E\0\0\0WEBPVP8L"s;
  EXPECT_EQ(mime_type(html, "dash/1/2/console"), "text/html");
  EXPECT_EQ(mime_type(html, "a.js"), "text/html");
  EXPECT_EQ(mime_type(html, "icon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type(webp, "picture.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type(webp, "picture.png"), "image/webp");
  EXPECT_EQ(mime_type("\xEF\xBB\xBF"
                      "export {}",
                      "a.js"),
            "text/javascript");
  EXPECT_EQ(mime_type("export {}", "a.css"), "text/css");
}

}  // namespace
}  // namespace platform::webapp
