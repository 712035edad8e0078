// Test page script: reports what the page sees to the test's server on loopback. The port is
// fixed because every end-to-end test runs in a network namespace of its own.
const REPORT = "http://127.0.0.1:38917/report";

function report(kind, value) {
  const query = `kind=${encodeURIComponent(kind)}&value=${encodeURIComponent(String(value))}`;
  return fetch(`${REPORT}?${query}`, { mode: "no-cors" }).catch(() => {});
}

document.addEventListener("securitypolicyviolation", (event) => {
  report("csp-violation", `${event.effectiveDirective} ${event.blockedURI}`);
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

  try {
    await fetch("http://127.0.0.2:38917/refused", { mode: "no-cors" });
    await report("fetch-127.0.0.2", "passed");
  } catch {
    await report("fetch-127.0.0.2", "failed");
  }

  for (const command of ["plugin:app|version", "plugin:updater|check",
                         "plugin:deep-link|get_current", "plugin:tray|new"]) {
    await report(`invoke ${command}`, await invoke(command, {}));
  }
  await report("checks", "done");
}

report("href", location.href).then(() => {
  if (location.pathname.startsWith("/checks")) checks();
});
