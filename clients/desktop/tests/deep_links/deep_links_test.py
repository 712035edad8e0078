"""Deep links acted on by the running program: from its start, from the deep-link event and from
the single-instance pipe, each seen through the address that the page reports."""

import argparse
import http.server
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

import harness

PIPE_NAME = "tw-lensdeck-vantor.sock"
PIPE = "ABSTRACT-CONNECT:" + PIPE_NAME
ORIGIN = "app://localhost"
LINK = "tidewarden-lensdeck://"
EMBEDDED = LINK + "embedded"
WARNING = "[lensdeck::deep_links][WARN]"
# Payloads of the page's route /emit-bad that are no JSON array of URL strings (the page also
# emits an empty array, which is valid and does nothing).
NOT_LINK_LISTS = 7

PROGRAM = None  # set from the command line
display = None
reports = None


FOREIGN_PORT = 38918  # the page's link to another loopback site


def setUpModule():
    global display, reports
    display = harness.Display()
    try:
        reports = harness.ReportServer()
    except Exception:
        display.close()
        raise


def tearDownModule():
    reports.close()
    display.close()


class ForeignSite:
    """Another site on loopback: records every path asked of it and answers with a page that
    reports its own address."""

    PAGE = ("<!doctype html><title>elsewhere</title><script>fetch('http://127.0.0.1:"
            f"{harness.REPORT_PORT}/report?kind=foreign&value=' + encodeURIComponent("
            "location.href), {mode: 'no-cors'});</script>").encode()

    def __init__(self):
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(ForeignSite.PAGE)))
                self.end_headers()
                self.wfile.write(ForeignSite.PAGE)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", FOREIGN_PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def pipe_clients(*texts, linger=0.3, timeout=10.0):
    """Connects one pipe client per text at once, each writing the line "cli:" + text; returns
    what each received up to `linger` seconds after it wrote its line."""
    clients = [subprocess.Popen(["socat", "-t", str(linger), "-", PIPE], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
               for _ in texts]
    for client, text in zip(clients, texts):
        client.stdin.write(f"cli:{text}\n".encode())
        client.stdin.close()
    received = []
    try:
        for client in clients:
            client.wait(timeout)
            if client.returncode != 0:
                raise AssertionError(f"socat failed: {client.stderr.read().decode()}")
            received.append(client.stdout.read().decode())
    finally:
        for client in clients:
            if client.poll() is None:
                client.kill()
                client.wait()
            client.stdout.close()
            client.stderr.close()
    return received


def simultaneous_clients(text, count):
    """Connects `count` pipe clients first, then has each write the line "cli:" + text, back
    to back, so that their readers act at the same time; closes them after."""
    clients = []
    try:
        for _ in range(count):
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            clients.append(client)
            client.settimeout(10)
            client.connect("\0" + PIPE_NAME)
        # Registered clients wait in their first read; give every reader time to get there.
        time.sleep(0.2)
        for client in clients:
            client.sendall(f"cli:{text}\n".encode())
        time.sleep(0.3)
    finally:
        for client in clients:
            client.close()


def tcp_listeners(pid):
    """Local addresses of the TCP sockets that process `pid` listens on."""
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, timeout=10,
                         check=True).stdout
    return [line.split()[3] for line in out.splitlines() if f"pid={pid}," in line]


def start(*args, with_display=True):
    """A start of the program whose pipe server listens; the caller closes it."""
    reports.reset()
    program = harness.Program(PROGRAM, args, env=display.env() if with_display else {})
    try:
        harness.wait_until(lambda: "listening.." in program.stdout() or not program.alive(),
                           what="the pipe server")
        if not program.alive():
            raise AssertionError(f"the program ended: {program.stderr()}")
    except BaseException:
        program.close()
        raise
    return program


def href(timeout=20.0):
    return reports.next("href", timeout=timeout)


def hrefs_until(expected, timeout=20.0):
    """Every address the page reports, in order, up to and including `expected`."""
    seen = []
    deadline = time.monotonic() + timeout
    while not seen or seen[-1] != expected:
        seen.append(href(max(0.1, deadline - time.monotonic())))
    return seen


def hrefs_within(seconds):
    """Every address the page reports within `seconds`."""
    seen = []
    deadline = time.monotonic() + seconds
    while (remaining := deadline - time.monotonic()) > 0:
        try:
            seen.append(href(remaining))
        except AssertionError:
            break
    return seen


def log_text(program):
    path = os.path.join(program.home, "data", "dev.tidewarden.lensdeck", "logs",
                        "Tidewarden LensDeck Desktop.log")
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class OneMainWindow(unittest.TestCase):
    """Links for one running program with its main window open. Every test first routes the
    window to a page of its own, so none depends on where another left it."""

    @classmethod
    def setUpClass(cls):
        cls.program = start()
        try:
            if href() != f"{ORIGIN}/index.html":
                raise AssertionError("the window did not open on the start page")
        except BaseException:
            cls.program.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def setUp(self):
        self.assertTrue(self.program.alive(), self.program.stderr())
        page = self.id().rsplit(".", 1)[-1]
        pipe_clients(LINK + page)
        reports.next("href", where=lambda value: value == f"{ORIGIN}/{page}/")
        reports.reset()

    def test_event_with_two_links_acts_on_the_first_only(self):
        pipe_clients(LINK + "emit-two")
        self.assertEqual(hrefs_until(f"{ORIGIN}/dash//127.0.0.1/4000"),
                         [f"{ORIGIN}/emit-two/", f"{ORIGIN}/dash//127.0.0.1/4000"])
        # A later link marks the end: the event's second link was not loaded in between.
        pipe_clients(LINK + "after")
        self.assertEqual(hrefs_until(f"{ORIGIN}/after/"), [f"{ORIGIN}/after/"])

    def test_plain_web_address_in_the_event_counts_as_the_start_page(self):
        pipe_clients(LINK + "emit-web")
        self.assertEqual(hrefs_until(f"{ORIGIN}/"), [f"{ORIGIN}/emit-web/", f"{ORIGIN}/"])

    def test_payload_that_is_no_list_of_links_is_ignored_and_logged(self):
        warnings_before = log_text(self.program).count(WARNING)
        pipe_clients(LINK + "emit-bad")
        self.assertEqual(href(), f"{ORIGIN}/emit-bad/")
        self.assertEqual(reports.next("emit-bad"), ",".join(["ok"] * (NOT_LINK_LISTS + 1)))
        expected = warnings_before + NOT_LINK_LISTS
        harness.wait_until(lambda: log_text(self.program).count(WARNING) >= expected,
                           timeout=10, what="a warning per payload")
        self.assertEqual(log_text(self.program).count(WARNING), expected, log_text(self.program))
        # Still running and still routing; nothing was loaded since the page emitted.
        pipe_clients(LINK + "after")
        self.assertEqual(hrefs_until(f"{ORIGIN}/after/"), [f"{ORIGIN}/after/"])
        self.assertTrue(self.program.alive())

    def test_empty_forwarded_text_brings_back_the_start_page(self):
        pipe_clients(LINK + "dash/127.0.0.1/4000")
        self.assertEqual(href(), f"{ORIGIN}/dash//127.0.0.1/4000")
        pipe_clients("")
        self.assertEqual(href(), f"{ORIGIN}/")


class FreshStart(unittest.TestCase):
    """Links whose outcome depends on how the program was started or what it already runs."""

    def start(self, *args, with_display=True):
        program = start(*args, with_display=with_display)
        self.addCleanup(program.close)
        return program

    def test_start_link_opens_the_window_on_its_route_and_keeps_it_there(self):
        self.start(LINK + "dash/127.0.0.1/3000")
        route = f"{ORIGIN}/dash//127.0.0.1/3000"
        self.assertEqual(href(), route)
        # The start-up link is routed again to the window that opened on it. That navigation
        # to the same address usually supersedes the first load before the page runs, so one
        # load or two may be reported: every one of them is the route.
        self.assertEqual(set(hrefs_within(2.0)) - {route}, set())
        [_] = harness.find_windows(display)

    def test_query_and_fragment_of_the_current_address_survive_a_navigation(self):
        self.start()
        self.assertEqual(href(), f"{ORIGIN}/index.html")
        pipe_clients(LINK + "replace")
        self.assertEqual(href(), f"{ORIGIN}/replace/")
        self.assertEqual(reports.next("replace"), f"{ORIGIN}/replace/?q=1#frag")
        # The link's own query and fragment do not reach the window.
        pipe_clients(LINK + "dash/127.0.0.1/4000?x=2#top")
        self.assertEqual(href(), f"{ORIGIN}/dash//127.0.0.1/4000?q=1#frag")

    def test_routes_come_back_to_the_own_origin_after_a_link_left_it(self):
        foreign = ForeignSite()
        self.addCleanup(foreign.close)
        self.start()
        self.assertEqual(href(), f"{ORIGIN}/index.html")
        for text, expected in [(LINK + "dash/127.0.0.1/4000", f"{ORIGIN}/dash//127.0.0.1/4000"),
                               ("", f"{ORIGIN}/")]:
            with self.subTest(text=text):
                pipe_clients(LINK + "leave")
                self.assertEqual(href(), f"{ORIGIN}/leave/")
                self.assertEqual(reports.next("foreign"), f"http://127.0.0.1:{FOREIGN_PORT}/foreign")
                pipe_clients(text)
                self.assertEqual(href(), expected)
        self.assertEqual(foreign.paths, ["/foreign", "/foreign"])

    def test_route_with_a_leading_slash_reaches_one_address_new_window_or_open(self):
        self.start(EMBEDDED)  # no window until a route asks for one
        expected = f"{ORIGIN}//slash"
        pipe_clients(LINK + "/slash")
        self.assertEqual(href(), expected)  # opens the window
        pipe_clients(LINK + "/slash")
        self.assertEqual(href(), expected)  # navigates it

    def assert_one_embedded_server(self, program):
        """Exactly one TCP listener of the program, and it serves the pages; returns its port."""
        harness.wait_until(lambda: tcp_listeners(program.process.pid), timeout=10,
                           what="the embedded server")
        # A second server would have been started alongside the first; give it time to bind.
        time.sleep(1.0)
        listeners = tcp_listeners(program.process.pid)
        self.assertEqual(len(listeners), 1, listeners)
        self.assertEqual(program.stdout().count("lensdeck sending message: port:"), 1,
                         program.stdout())
        host, port = listeners[0].rsplit(":", 1)
        self.assertEqual(host, "127.0.0.1")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as response:
            self.assertIn(b"LensDeck deep-link test page", response.read())
        return int(port)

    def test_embedded_links_close_together_start_one_server(self):
        program = self.start()
        self.assertEqual(href(), f"{ORIGIN}/index.html")
        simultaneous_clients(EMBEDDED, 8)
        self.assert_one_embedded_server(program)
        [_] = harness.find_windows(display)
        self.assertTrue(program.alive())

    def test_embedded_start_routes_its_link_again_and_still_runs_one_server(self):
        program = self.start(EMBEDDED, with_display=False)
        port = self.assert_one_embedded_server(program)
        greetings = pipe_clients(EMBEDDED, EMBEDDED, linger=2.0)
        self.assertEqual(greetings, [f"port:{port}\n"] * 2)
        self.assertEqual(tcp_listeners(program.process.pid), [f"127.0.0.1:{port}"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = options.program
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
