/*
 * Provides percent-decoding and UTF-8 checking and repair. One helper, sequence_length, measures
 * either a well-formed multibyte sequence or the ill-formed run to replace. Both to_utf8_lossy and
 * is_utf8 walk their input through it and step over ASCII bytes directly.
 */
#include "platform/webapp/assets/text.hpp"

#include <cstddef>

namespace platform::webapp {
namespace {

// Gives the digit's value, 0 to 15, for either letter case, or -1 so the caller can reject a
// non-hex byte.
int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes from `i` are ill-formed;
// then `*bad` is the length of the maximal ill-formed subsequence to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) noexcept {
  auto const b = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  // These bounds apply only to the first continuation byte, and lead bytes E0, ED, F0 and F4
  // narrow them; later continuation bytes always use 80 to BF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // Running out of input counts the lead byte and the continuation bytes seen so far as one
    // ill-formed run, so "\xE2\x82" at the end gives a single replacement.
    if (j >= s.size()) {
      *bad = j - i;
      return 0;
    }
    auto const c = static_cast<unsigned char>(s[j]);
    // The failing byte is left out of the run. For "\xE0\x80\x80" the first 80 is below the A0
    // bound, so bad is 1, and each 80 is then replaced on its own, giving three replacements.
    if (c < (k == 0 ? lower : 0x80) || c > (k == 0 ? upper : 0xBF)) {
      *bad = j - i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    // Two bytes must follow the "%", so "%4" at the end is copied unchanged. In "%%41" the first
    // "%" fails the hex check and is kept, then "%41" decodes to "A".
    if (c == '%' && i + 2 < text.size()) {
      int const hi = hex_value(static_cast<unsigned char>(text[i + 1]));
      int const lo = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  std::size_t copied = 0;  // bytes[copied, i) are valid and not yet appended
  // Appends the pending valid run; it is called before each replacement and once at the end.
  auto flush = [&] { out.append(bytes.substr(copied, i - copied)); };
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    if (std::size_t const n = sequence_length(bytes, i, &bad); n != 0) {
      i += n;
      continue;
    }
    // Reserving happens only at the first replacement, so input with nothing to replace never
    // allocates out.
    if (out.empty()) out.reserve(bytes.size() + 2);
    flush();
    out.append(kReplacement);
    i += bad;
    copied = i;
  }
  // copied stays 0 only when nothing was replaced, because every replacement moves it past at
  // least one byte; in that case the input is returned as a copy.
  if (copied == 0) return std::string(bytes);
  flush();
  return out;
}

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t const length = sequence_length(bytes, i, &bad);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace platform::webapp
