#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/webapp/capability/capability.hpp"
#include "platform/webapp/plugin.hpp"

namespace platform::opener {

/// Whether `url` may be opened under the opener's scope.
///
/// Each scope value is a JSON object text; its "url" member is a glob (see
/// `webapp::glob_match`) matched against the whole of `url`, byte for byte. Refused when
/// `scope` is nullptr, when a deny value matches, or when no allow value matches. Values that
/// are not objects with a text "url" match nothing.
bool url_allowed(const webapp::PluginScope* scope, std::string_view url);

/// Opens `url` with the system's default handler, when the scope allows it.
///
/// Refuses, without starting anything, an empty address, one that holds a space or a control
/// character, and one that `url_allowed` refuses. Otherwise hands the address to
/// `open_with_system`: on Linux `xdg-open` as found on PATH, with the address as its only
/// argument, so that no shell reads it. Returns once the handler has started; it is not waited
/// for (a browser may keep it running). Fails with a message when it cannot be started.
std::expected<void, std::string> open_url(const webapp::PluginScope* scope, std::string_view url);

/// Shows the folder that holds `path` (an absolute path of something that exists, in UTF-8) in
/// the system's file manager, through `open_with_system` like `open_url`. Fails with a message
/// on a relative or missing path, or when the handler cannot be started.
std::expected<void, std::string> reveal_item_in_dir(std::string_view path);

/// Starts `argv[0]`, found on PATH, with `argv` and the environment of this process, standard
/// input from /dev/null, no descriptor beyond standard output and error, default signal
/// dispositions and an empty signal mask. Never goes through a shell. The child is reaped by a
/// detached thread. Fails with a message naming the program.
std::expected<void, std::string> spawn_detached(std::span<const std::string> argv);

/// Hands `target` (an address or a folder) to the system's default handler: `xdg-open` on
/// Linux, the shell's "open" action on Windows. Fails with a message when it cannot start.
std::expected<void, std::string> open_with_system(std::string_view target);

/// The "opener" plug-in. Commands (arguments and results as JSON):
///
/// - "open_url" {"url": text, "with": null or absent} -> null. The "with" member, which asks for
///   a program of the caller's choice, is refused: no scope value grants one.
/// - "reveal_item_in_dir" {"path": text} -> null.
///
/// Errors are answered as texts. Its page script sends links that open in a new tab, or that
/// are clicked with Ctrl or Shift held, to "plugin:opener|open_url" when their protocol is
/// "http:", "https:", "mailto:" or "tel:".
class OpenerPlugin : public webapp::Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::string page_script() const override;
  bool invoke(webapp::App& app, const webapp::Invocation& call, webapp::Responder respond) override;
};

}  // namespace platform::opener
