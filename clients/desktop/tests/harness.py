"""Drives the real program from outside: an Xvfb of the test's own, a report server on
loopback that the fixture page talks to, temporary home folders, and the X11 tools that a
person's window manager would use. Every wait is bounded."""

import http.server
import os
import queue
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

REPORT_PORT = 38917
TITLE = "Tidewarden LensDeck Desktop"
NO_SESSION_BUS = "unix:path=/dev/null"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def wait_until(predicate, timeout=15.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Display:
    """An Xvfb on a display number of its own.

    The number is drawn at random from a high range rather than the lowest free one: the web
    process sandbox has its own network namespace and reaches the server only through its
    socket file in /tmp/.X11-unix, which programs of other namespaces on the machine share,
    and the low numbers are the ones their servers and leftovers take."""

    def __init__(self):
        rng = random.Random()
        for _ in range(20):
            number = rng.randrange(1000, 30000)
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            read_fd, write_fd = os.pipe()
            self.process = subprocess.Popen(
                ["Xvfb", f":{number}", "-displayfd", str(write_fd), "-nolisten", "tcp",
                 "-screen", "0", "1280x1024x24"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_fd)
            with os.fdopen(read_fd) as reader:
                ready = reader.readline().strip()
            if ready:
                self.name = f":{ready}"
                return
            self.process.wait()
        raise RuntimeError("Xvfb did not start")

    def env(self):
        return {"DISPLAY": self.name}

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class ReportServer:
    """Collects the fixture page's reports: (kind, value) pairs in arrival order."""

    def __init__(self, port=REPORT_PORT):
        self.reports = queue.Queue()
        self.seen = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                if "kind" in query:
                    outer.reports.put((query["kind"][0], query.get("value", [""])[0]))
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def next(self, kind, timeout=20.0, where=None):
        """The value of the next report of `kind` (optionally one that `where` accepts)."""
        for k, v in self.seen:
            if k == kind and (where is None or where(v)):
                self.seen.remove((k, v))
                return v
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no report {kind!r} within {timeout}s; seen {self.seen}")
            try:
                k, v = self.reports.get(timeout=remaining)
            except queue.Empty:
                continue
            if k == kind and (where is None or where(v)):
                return v
            self.seen.append((k, v))

    def reset(self):
        """Forgets every report so far, such as those of an earlier program."""
        self.seen.clear()
        while True:
            try:
                self.reports.get_nowait()
            except queue.Empty:
                return

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Program:
    """One start of the program with its own temporary home; output goes to files."""

    def __init__(self, binary, args=(), env=None, home=None):
        self.home = home or tempfile.mkdtemp(prefix="lensdeck-home-")
        self.stdout_path = os.path.join(self.home, "stdout.txt")
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        full_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_RUNTIME_DIR": self.home,
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            # No session bus: otherwise the first program autolaunches one on the shared
            # display, with an accessibility bus in its own home, and every later program's
            # web process sandbox is told to bind that bus after the home is gone.
            "DBUS_SESSION_BUS_ADDRESS": NO_SESSION_BUS,
        }
        # A sanitized build reads its options from these; the program must see the test's.
        for name in SANITIZER_OPTIONS:
            if name in os.environ:
                full_env[name] = os.environ[name]
        full_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([binary, *args], env=full_env, stdout=out,
                                            stderr=err, stdin=subprocess.DEVNULL)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout=15.0):
        return self.process.wait(timeout)

    def alive(self):
        return self.process.poll() is None

    def close(self):
        if self.alive():
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def run_tool(args, env, timeout=10.0, check=True):
    result = subprocess.run(args, env={**os.environ, **env}, capture_output=True, text=True,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed: {result.stderr}")
    return result.stdout


def find_windows(display, title=TITLE, timeout=15.0):
    """Ids of the visible windows whose name is exactly `title`."""
    def search():
        out = run_tool(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                       display.env(), check=False)
        return [int(line) for line in out.split()]
    return wait_until(search, timeout, what=f"a window titled {title!r}")


def window_size(display, window):
    out = run_tool(["xwininfo", "-id", str(window)], display.env())
    fields = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    return int(fields["Width"]), int(fields["Height"])


def screenshot_is_blank(display, window, path):
    run_tool(["import", "-window", str(window), path], display.env(), timeout=20)
    deviation = run_tool(["convert", path, "-format", "%[fx:standard_deviation]", "info:"],
                         display.env())
    return float(deviation) == 0.0


def close_window(display, window, tools_dir):
    run_tool([os.path.join(tools_dir, "x11_close"), str(window)], display.env())
