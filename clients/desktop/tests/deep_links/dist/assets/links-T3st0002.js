// Deep-link test page: reports every load's address to the test's server on loopback, and on
// a few routes acts once per session (a navigation loads this page again) as a link source.
const REPORT = "http://127.0.0.1:38917/report";
const EVENT = "deep-link://new-url";
const FOREIGN = "http://127.0.0.1:38918/foreign";

function report(kind, value) {
  const query = `kind=${encodeURIComponent(kind)}&value=${encodeURIComponent(String(value))}`;
  return fetch(`${REPORT}?${query}`, { mode: "no-cors" }).catch(() => {});
}

async function emit(payload) {
  try {
    await window.__LENSDECK_INTERNALS__.invoke("plugin:event|emit", { event: EVENT, payload });
    return "ok";
  } catch (error) {
    return `error ${String(error)}`;
  }
}

// Payloads that are no JSON array of URL strings, then an empty array, which is valid and
// does nothing.
const NOT_LINK_LISTS = [
  "tidewarden-lensdeck://dash/127.0.0.1/4000",
  '["tidewarden-lensdeck://dash/127.0.0.1/4000"]',
  { url: "tidewarden-lensdeck://dash/127.0.0.1/4000" },
  [4000],
  ["tidewarden-lensdeck://dash/127.0.0.1/4000", null],
  ["not an absolute url"],
  null,
];

const ACTIONS = {
  "/emit-two": () =>
    emit(["tidewarden-lensdeck://dash/127.0.0.1/4000", "tidewarden-lensdeck://dash/127.0.0.1/5000"]),
  "/emit-web": () => emit(["https://example.test/somewhere"]),
  "/emit-bad": async () => {
    const results = [];
    for (const payload of NOT_LINK_LISTS) results.push(await emit(payload));
    results.push(await emit([]));
    return results.join(",");
  },
  "/replace": () => {
    history.replaceState(null, "", `${location.pathname}?q=1#frag`);
    return location.href;
  },
};

// Leaves the application for another loopback site by a plain click on a web link, which
// the opener leaves to the webview. Every visit leaves.
function leave() {
  const link = document.createElement("a");
  link.href = FOREIGN;
  link.textContent = "elsewhere";
  document.body.appendChild(link);
  link.click();
}

async function main() {
  await report("href", location.href);
  if (location.pathname.startsWith("/leave")) return leave();
  const route = Object.keys(ACTIONS).find((prefix) => location.pathname.startsWith(prefix));
  if (!route || sessionStorage.getItem(route)) return;
  sessionStorage.setItem(route, "done");
  await report(route.slice(1), await ACTIONS[route]());
}

main();
