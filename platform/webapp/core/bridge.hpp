#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::webapp::detail {

/** The page bridge, injected at document start into the top frame of every page.

    Defines the non-enumerable, frozen `window.__LENSDECK_INTERNALS__` with:

    - `invoke(cmd, args) -> Promise`: POSTs `args` (an object; `{}` when undefined) as JSON to
      `ipc://localhost/<encodeURIComponent(cmd)>`. Resolves with the answer's `ok` value;
      rejects with the shell's error text, or a text naming `cmd` when the request itself
      failed.
    - `transformCallback(fn, once) -> id`: keeps `fn` under a fresh numeric id; with `once` the
      callback is forgotten after its first call.
    - `unregisterCallback(id)`: forgets a callback.
    - `runCallback(id, data)`: what the shell calls to deliver to a callback, such as an event
      `{event, id, payload}` of "plugin:event|listen". Returns false for an unknown id; an
      exception of the callback is reported on the console, not thrown back.
*/
std::string_view bridge_script();

/// The script that hands one event to the page callback `handler` of a page listener `id`.
std::string event_delivery_script(std::uint64_t handler, std::string_view event, std::uint64_t id,
                                  const boost::json::value& payload);

}  // namespace platform::webapp::detail
