#pragma once

// What a text of the program's own URL scheme asks the shell for.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lensdeck {

/// The embedded HTTP server.
struct Embedded {
  bool operator==(const Embedded&) const = default;
};

/// A route of the web user interface in the main window. `route` is UTF-8, possibly empty.
struct Route {
  std::string route;
  bool operator==(const Route&) const = default;
};

using DeepLinkTarget = std::variant<Embedded, Route>;

/// Classifies `text` as a link of the scheme "tidewarden-lensdeck". Returns none when the text
/// does not begin with "tidewarden-lensdeck://" byte for byte or does not parse as a URL;
/// `Embedded` for exactly "tidewarden-lensdeck://embedded" with or without one trailing "/";
/// otherwise `Route` with the authority, "/" and the serialized path of the parsed link (query
/// and fragment dropped). Pure: keeps no state and may be called from any thread.
std::optional<DeepLinkTarget> classify_deep_link(std::string_view text);

}  // namespace lensdeck
