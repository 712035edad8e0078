"""A browser loads the web user interface from the embedded HTTP server, as a companion host
would: the page's own script runs, and the policy header sent with the page holds."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

import harness
import served

PROGRAM = os.environ["LENSDECK_PROGRAM"]
FIXTURE = os.environ["LENSDECK_FIXTURE_PROGRAM"]
CHROMIUM = "/usr/bin/chromium"


class Chromium:
    """Headless Chromium with a profile of its own, in a process group of its own."""

    FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"]

    def __init__(self, *args):
        self.profile = tempfile.mkdtemp(prefix="lensdeck-chromium-")
        self.process = subprocess.Popen(
            [CHROMIUM, *self.FLAGS, f"--user-data-dir={self.profile}", *args],
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.profile},
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            start_new_session=True)

    def output(self, timeout=60):
        out, _ = self.process.communicate(timeout=timeout)
        return out.decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class Listener:
    """Counts the connections that reach an address, so that a refusal by policy can be told
    apart from a port where nobody listens."""

    def __init__(self, host, port):
        self.sock = socket.create_server((host, port))
        self.sock.settimeout(0.2)
        self.connections = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.close()

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK), "needs Chromium")
class BrowserLoadsThePage(unittest.TestCase):
    def start(self, binary):
        server = served.EmbeddedProgram(binary)
        self.addCleanup(server.close)
        return server

    def browse(self, *args):
        browser = Chromium(*args)
        self.addCleanup(browser.close)
        return browser

    def test_shipped_start_page_runs_its_script(self):
        server = self.start(PROGRAM)
        dom = self.browse("--virtual-time-budget=5000", "--dump-dom", server.url("/")).output()
        self.assertIn("This build carries no inspector interface.", dom)
        # The page's script marks the document once it has run.
        self.assertRegex(dom, r'<html[^>]* data-loaded=""')

    def test_page_script_runs_and_the_policy_blocks_inline_script_and_other_hosts(self):
        reports = harness.ReportServer()
        self.addCleanup(reports.close)
        elsewhere = Listener("127.0.0.2", harness.REPORT_PORT)
        self.addCleanup(elsewhere.close)
        server = self.start(FIXTURE)

        page = server.url("/checks/embedded")
        self.browse(page)
        self.assertEqual(reports.next("href", timeout=30), page)
        self.assertEqual(reports.next("inline-script"), "blocked")
        reports.next("csp-violation", where=lambda v: v.startswith("script-src"))
        self.assertEqual(reports.next("fetch-127.0.0.2"), "failed")
        refused = f"connect-src http://127.0.0.2:{harness.REPORT_PORT}/refused"
        reports.next("csp-violation", where=lambda v: v == refused)
        # Served over HTTP, the page has no bridge to the shell.
        self.assertEqual(reports.next("invoke plugin:app|version"), "no bridge")
        reports.next("checks")
        self.assertEqual(elsewhere.connections, 0, "a request reached 127.0.0.2")


if __name__ == "__main__":
    unittest.main(verbosity=2)
