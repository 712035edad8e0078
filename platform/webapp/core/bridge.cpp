/*
 * Holds the page bridge as a constant script and builds the small scripts the shell evaluates to
 * reach it. The bridge sends commands as POSTs to the ipc scheme, using a `fetch` it captures when
 * injected. It also keeps a map of numbered page callbacks. `event_delivery_script` calls that
 * map's `runCallback`, so its handler ids must come from the page's `transformCallback`. The C++
 * side and the script text share only the name of the global object, which must match in both
 * places.
 */
#include "platform/webapp/core/bridge.hpp"

#include <boost/json.hpp>

namespace platform::webapp::detail {

namespace {

// `fetch` is taken once, before any page script runs, so a page that replaces it later does
// not see the bridge's traffic. The native side never trusts what a page says about itself:
// the origin comes from the engine's request headers, the caller from the webview.
constexpr std::string_view kBridge = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__LENSDECK_INTERNALS__')) return;
  var post = window.fetch.bind(window);
  var callbacks = new Map();
  var nextId = 1;
  function transformCallback(callback, once) {
    var id = nextId++;
    callbacks.set(id, { fn: callback, once: once === true });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, data) {
    var entry = callbacks.get(id);
    if (entry === undefined) return false;
    if (entry.once) callbacks.delete(id);
    try {
      if (typeof entry.fn === 'function') entry.fn(data);
    } catch (e) {
      console.error(e);
    }
    return true;
  }
  function isObject(v) {
    return v !== null && typeof v === 'object';
  }
  function invoke(cmd, args) {
    var name = String(cmd);
    return new Promise(function (resolve, reject) {
      var body;
      try {
        body = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(name + ': the arguments are not JSON: ' + e);
        return;
      }
      post('ipc://localhost/' + encodeURIComponent(name), {
        method: 'POST',
        body: body === undefined ? '{}' : body,
        headers: { 'Content-Type': 'application/json' }
      }).then(function (response) {
        return response.text().then(function (text) {
          var answer;
          try {
            answer = JSON.parse(text);
          } catch (e) {
            answer = undefined;
          }
          if (response.ok && isObject(answer) && 'ok' in answer) {
            resolve(answer.ok);
          } else if (isObject(answer) && 'error' in answer) {
            reject(answer.error);
          } else {
            reject(name + ': the shell answered with status ' + response.status);
          }
        });
      }).catch(function (e) {
        reject(name + ': ' + e);
      });
    });
  }
  Object.defineProperty(window, '__LENSDECK_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback
    }),
    enumerable: false,
    writable: false,
    configurable: false
  });
})();
)js";

}  // namespace

// Returns a view of a constant with static storage, so callers may keep the view for the life of
// the program without copying it.
std::string_view bridge_script() { return kBridge; }

// Builds, for handler 7, event "x" and listener 3, a line that calls
// runCallback(7,{"event":"x","id":3,"payload":...}). The leading && test makes the script evaluate
// to a falsy value, rather than throw, on a page where the bridge global is missing.
std::string event_delivery_script(std::uint64_t handler, std::string_view event, std::uint64_t id,
                                  const boost::json::value& payload) {
  boost::json::object data;
  data["event"] = event;
  data["id"] = id;
  data["payload"] = payload;
  std::string script = "window.__LENSDECK_INTERNALS__&&window.__LENSDECK_INTERNALS__.runCallback(";
  script += std::to_string(handler);
  script += ',';
  // Serializing through boost::json escapes the event name and the payload, so both land in the
  // script as one JSON literal.
  script += boost::json::serialize(data);
  script += ");";
  return script;
}

}  // namespace platform::webapp::detail
