#pragma once

// Text at the edge of the Windows API: the system speaks UTF-16, the program UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace platform::runtime::win {

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

/** One argument quoted for a command line, so that the C runtime's and CommandLineToArgvW's
    splitting give it back unchanged: as is when it has no blank, tab, newline or quote and is
    not empty; otherwise in double quotes, with quotes escaped and the backslashes before a quote
    (or before the closing quote) doubled. */
std::wstring quote_argument(std::wstring_view argument);

/// The program's own command line, split as CommandLineToArgvW splits it, in UTF-8.
std::vector<std::string> command_line();

/// The system's text for an error code of GetLastError, without a trailing line break.
std::string error_text(unsigned long code);

}  // namespace platform::runtime::win
