#pragma once

#include <string_view>

namespace platform::webapp {

/** Sniffs the leading bytes of `bytes` against the file signatures the table knows.

    Returns the type of the first signature that matches, or an empty view. Only the bytes
    inside `bytes` are read. Text formats carry no signature except the byte-order marks,
    which give "text/plain".
*/
std::string_view sniff_mime_type(std::string_view bytes) noexcept;

/** Types a requested path by the text after its last "." (the whole path when it has none),
    compared exactly; an unknown text gives "text/html".
*/
std::string_view extension_mime_type(std::string_view requested_path) noexcept;

/** The MIME type of an answer: the sniffed type of `bytes`, unless no signature matches, the
    signature gives "text/plain" or `requested_path` ends with ".svg"; then the extension's.
*/
std::string_view mime_type(std::string_view bytes, std::string_view requested_path) noexcept;

}  // namespace platform::webapp
