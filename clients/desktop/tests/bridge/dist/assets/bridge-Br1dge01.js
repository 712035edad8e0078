// Page script of the bridge tests: reports what the page sees to the test's server on loopback.
// The ports are fixed because every end-to-end test runs in a network namespace of its own.
const REPORT = "http://127.0.0.1:38917/report";
// The test listens here on 127.0.0.2 to see that the policy keeps the page from connecting.
const REFUSED = "http://127.0.0.2:38918/refused";

function report(kind, value) {
  const query = `kind=${encodeURIComponent(kind)}&value=${encodeURIComponent(String(value))}`;
  // keepalive: a report sent just before the page navigates away still arrives.
  return fetch(`${REPORT}?${query}`, { mode: "no-cors", keepalive: true }).catch(() => {});
}

document.addEventListener("securitypolicyviolation", (event) => {
  report("csp-violation", `${event.effectiveDirective} ${event.blockedURI}`);
});

// Added after the opener's listener on the same target and phase, so it runs after it and sees
// whether the opener took the click: "<link id> <held keys> taken|left".
window.addEventListener("click", (event) => {
  const link = event.target instanceof Element ? event.target.closest("a") : null;
  const keys = ["ctrl", "shift", "alt", "meta"].filter((k) => event[`${k}Key`]).join("+");
  report("click", `${link ? link.id : "none"} ${keys || "none"} ` +
                  `${event.defaultPrevented ? "taken" : "left"}`);
});

async function invoke(command, args) {
  const bridge = window.__LENSDECK_INTERNALS__;
  if (!bridge) return "no bridge";
  try {
    return `ok ${JSON.stringify(await bridge.invoke(command, args))}`;
  } catch (error) {
    return `error ${String(error)}`;
  }
}

async function checks() {
  window.inlineRan = false;
  const inline = document.createElement("script");
  inline.textContent = "window.inlineRan = true;";
  document.head.appendChild(inline);
  await report("inline-script", window.inlineRan ? "ran" : "blocked");

  for (const [kind, url] of [["fetch-127.0.0.1", `${REPORT}?kind=fetched&value=127.0.0.1`],
                             ["fetch-127.0.0.2", REFUSED]]) {
    try {
      await fetch(url, { mode: "no-cors" });
      await report(kind, "passed");
    } catch {
      await report(kind, "failed");
    }
  }

  for (const command of ["plugin:app|version", "plugin:updater|check",
                         "plugin:deep-link|get_current", "plugin:tray|new"]) {
    await report(`invoke ${command}`, await invoke(command, {}));
  }
  await report("checks", "done");
}

// GTK 3 never reports Meta as held for a pointer event, so a click with Meta held comes from
// the page itself, followed by a plain one that shows that the opener takes such clicks.
function syntheticClicks() {
  for (const [id, metaKey] of [["blank-https", true], ["blank-http", false]]) {
    document.getElementById(id).dispatchEvent(new MouseEvent("click", {
      bubbles: true, cancelable: true, composed: true, button: 0, metaKey }));
  }
}

// Every path shows this page, so a page reached by following a local link has the same links.
report("href", location.href).then(() => {
  if (location.pathname.startsWith("/checks")) checks();
  if (location.pathname === "/synthetic") syntheticClicks();
});
