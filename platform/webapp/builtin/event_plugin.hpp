#pragma once

#include <string_view>

#include "platform/webapp/plugin.hpp"

namespace platform::webapp::builtin {

/** The "event" plug-in: events between pages and the application, by name.

    Event names are ASCII letters, digits, "-", "/", ":" and "_"; any other name is refused.

    | command   | arguments                                     | answer                      |
    |-----------|-----------------------------------------------|-----------------------------|
    | `emit`    | `{event: string, payload?: any}`              | null                        |
    | `emit_to` | `{target, event: string, payload?: any}`      | null                        |
    | `listen`  | `{event: string, handler: number, target?}`   | the listener's id (number)  |
    | `unlisten`| `{event: string, eventId: number}`            | null                        |

    `emit` reaches the application's listeners (`App::listen`, with the payload as JSON text)
    and every page listening to the event, the calling page included. `emit_to` takes a label
    (a string, or `{kind, label}` with kind "AnyLabel", "Window", "Webview" or
    "WebviewWindow") and reaches only the pages of that webview; `{kind: "App"}` reaches only
    the application's listeners and `{kind: "Any"}` everyone, as `emit` does.

    `listen` subscribes the calling page: each event then runs its callback `handler` (an id
    of `transformCallback`) with `{event, id, payload}`. A page's listeners end with the page:
    a navigation or the webview's end drops them. `target` is accepted and not used; a page
    hears every event of its name sent to all pages or to its own label.
*/
class EventPlugin : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool invoke(App& app, const Invocation& call, Responder respond) override;
};

}  // namespace platform::webapp::builtin
