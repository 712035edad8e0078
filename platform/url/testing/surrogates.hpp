#pragma once

// The web-platform-tests URL data holds lone surrogates as JSON escapes; a browser turns such a
// string into text, each lone surrogate becoming U+FFFD, before its URL parser sees it.

#include <cstddef>
#include <string>

namespace platform::url::testing {

/// `text`, JSON, with every escape of an unpaired surrogate replaced by the escape of U+FFFD.
inline std::string paired_surrogates_only(std::string text) {
  const auto unit = [&text](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const int u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int next = unit(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) text.replace(i + 2, 4, "fffd");
    ++i;  // past the escaped character
  }
  return text;
}

}  // namespace platform::url::testing
