#pragma once

#include <string>
#include <string_view>

namespace platform::webapp {

/** Percent-decodes `text` byte by byte.

    Every "%" followed by two hexadecimal digits becomes the byte they spell (so "%00" yields a
    NUL byte); any other "%" is kept as it is. The result may be invalid UTF-8.
*/
std::string percent_decode(std::string_view text);

/** Returns `bytes` as valid UTF-8.

    Each maximal ill-formed subsequence is replaced by U+FFFD, the way the WHATWG UTF-8 decoder
    does; valid input is returned unchanged.
*/
std::string to_utf8_lossy(std::string_view bytes);

/// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing past
/// U+10FFFF, no sequence cut short.
bool is_utf8(std::string_view bytes) noexcept;

}  // namespace platform::webapp
