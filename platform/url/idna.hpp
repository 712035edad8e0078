#pragma once

// Domain to ASCII for hosts outside ASCII: UTS #46 ToASCII with the URL Standard's options
// (nontransitional, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and
// CheckJoiners on, IgnoreInvalidPunycode off), over Unicode 17.0 data.
//
// Internal to platform/url; the URL parser handles all-ASCII domains itself.

#include <string>
#include <string_view>

namespace platform::url::detail {

/// Appends the ASCII form of `domain` (UTF-8; invalid sequences count as U+FFFD) to `out`.
/// Returns false, leaving `out` with unspecified content after its original size, when ToASCII
/// records an error or the result is empty, and also when `domain` is longer than 64 KiB or
/// a label that needs Punycode is longer than 1024 code points (Punycode's cost grows with
/// the square of the label; DNS allows 63).
bool domain_to_ascii(std::string_view domain, std::string& out);

/// Decodes one UTF-8 sequence at the start of `s` (not empty). Returns the code point and the
/// number of bytes read; an invalid sequence yields U+FFFD for its maximal subpart (at least
/// one byte), as the Encoding Standard's UTF-8 decoder does.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
Decoded decode_utf8(std::string_view s);

}  // namespace platform::url::detail
