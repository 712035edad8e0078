#!/usr/bin/env python3
"""End-to-end tests of the single-instance pipe, against the built program.

Run inside a network namespace of its own (clients/desktop/tests/isolated): the pipe's abstract
name is per namespace, so nothing here meets another start of the program. Every start is an
embedded one, which opens no window and needs no display.

    isolated python3 pipe_e2e.py --program build/default/clients/desktop/src/tidewarden-lensdeck-desktop
"""

import argparse
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

PIPE_NAME = "tw-lensdeck-vantor.sock"
EMBEDDED = "tidewarden-lensdeck://embedded"
LIMIT = 20.0  # seconds for anything to happen
PROGRAM = None

# Lines of the update task that every embedded start runs beside its pipe server: a later start
# may print one of them before its hand-over ends the process.
UPDATE_TASK_LINES = (b"updater not properly configured\n", b"lensdeck update not found\n")


def pipe_output(data):
    """What a start printed, without the update task's lines."""
    lines = data.splitlines(keepends=True)
    return b"".join(line for line in lines if line not in UPDATE_TASK_LINES)


class Stream:
    """Collects one output stream of a process in the background."""

    def __init__(self, pipe):
        self._data = b""
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self._thread.start()

    def _pump(self, pipe):
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
            if not chunk:
                break
            with self._changed:
                self._data += chunk
                self._changed.notify_all()

    def data(self):
        with self._lock:
            return self._data

    def wait_for(self, pattern, timeout=LIMIT):
        """Waits until the bytes so far match `pattern` (a bytes regex); returns the match."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                match = re.search(pattern, self._data)
                if match:
                    return match
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{pattern!r} never came; got {self._data!r}")
                self._changed.wait(left)

    def join(self, timeout=LIMIT):
        self._thread.join(timeout)


class PipeTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lensdeck-pipe-e2e-")
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(self.home, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        self.processes = []
        self.sockets = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(LIMIT)
        for sock in self.sockets:
            sock.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, *args, stdin=subprocess.DEVNULL, program=None):
        process = subprocess.Popen([program or PROGRAM, *args], stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.env)
        self.processes.append(process)
        process.out = Stream(process.stdout)
        process.err = Stream(process.stderr)
        return process

    def serving_instance(self):
        """A first instance, once it serves the pipe and its embedded server has its port."""
        first = self.start(EMBEDDED)
        first.out.wait_for(rb"(?m)^listening\.\.\n")
        port = int(first.out.wait_for(rb"lensdeck sending message: port:(\d+)\n\n").group(1))
        return first, port

    def exits(self, process):
        process.wait(LIMIT)
        process.out.join()
        process.err.join()
        return process.returncode

    def test_later_start_hands_its_argument_over_and_exits_printing_nothing(self):
        first, _ = self.serving_instance()
        later = self.start(EMBEDDED)
        self.assertEqual(self.exits(later), 0)
        self.assertEqual(pipe_output(later.out.data()), b"")
        self.assertNotIn(b"single instance", later.err.data())
        first.out.wait_for(re.escape(b"lensdeck got message: cli:" + EMBEDDED.encode() + b"\n\n"))
        first.err.wait_for(rb"got empty line, exiting reader\n")
        self.assertIsNone(first.poll(), "the running instance ended")

    def test_companion_client_is_greeted_with_the_embedded_servers_port(self):
        first, port = self.serving_instance()
        # stdin stays open, so the client keeps reading until it is closed.
        client = self.start("-", "ABSTRACT-CONNECT:" + PIPE_NAME, stdin=subprocess.PIPE,
                            program=shutil.which("socat"))
        client.out.wait_for(rb"port:\d+\n")
        self.assertEqual(client.out.data(), f"port:{port}\n".encode())
        # The port is the embedded server's: it answers HTTP (what it serves is not tested here).
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with direct.open(f"http://127.0.0.1:{port}/", timeout=LIMIT) as answer:
                status = answer.status
        except urllib.error.HTTPError as answer:
            status = answer.code
        self.assertIn(status, (200, 404))
        client.stdin.close()
        self.assertEqual(self.exits(client), 0)
        first.out.wait_for(rb"lensdeck got message: \n")
        first.err.wait_for(rb"got empty line, exiting reader\n")

    def test_two_starts_at_once_one_serves_and_the_other_forwards(self):
        for round in range(3):
            with self.subTest(round=round):
                a, b = self.start(EMBEDDED), self.start(EMBEDDED)
                deadline = time.monotonic() + LIMIT
                while a.poll() is None and b.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                later, first = (a, b) if a.poll() is not None else (b, a)
                self.assertEqual(self.exits(later), 0)
                self.assertEqual(pipe_output(later.out.data()), b"")
                first.out.wait_for(rb"(?m)^listening\.\.\n")
                first.out.wait_for(re.escape(b"lensdeck got message: cli:" + EMBEDDED.encode()))
                self.assertIsNone(first.poll())
                first.kill()
                first.wait(LIMIT)

    def test_later_start_writes_exactly_one_line_and_reads_nothing(self):
        instance = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sockets.append(instance)
        instance.bind("\0" + PIPE_NAME)
        instance.listen(4)
        instance.settimeout(LIMIT)
        later = self.start(EMBEDDED)
        connection, _ = instance.accept()
        self.sockets.append(connection)
        connection.settimeout(LIMIT)
        try:
            connection.sendall(b"port:1\n")  # never read by a later start
        except (BrokenPipeError, ConnectionResetError):
            pass  # it has already handed over and gone
        received = b""
        try:
            while chunk := connection.recv(4096):
                received += chunk
        except ConnectionResetError:
            pass  # it left our line unread, as it should
        self.assertEqual(received, b"cli:" + EMBEDDED.encode() + b"\n")
        self.assertEqual(self.exits(later), 0)
        self.assertEqual(pipe_output(later.out.data()), b"")

    def test_start_that_can_neither_serve_nor_hand_over_runs_on_without_a_pipe(self):
        # The name is held by a socket that does not listen: as when the running instance ends
        # between a later start's failed creation and its open.
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sockets.append(holder)
        holder.bind("\0" + PIPE_NAME)
        start = self.start(EMBEDDED)
        start.err.wait_for(re.escape(
            b"failed to start single instance mechanism: Connection refused (os error 111)\n"))
        time.sleep(0.5)
        self.assertIsNone(start.poll(), "the start ended instead of running on")
        self.assertNotIn(b"listening..", start.out.data())


def main():
    global PROGRAM
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(options.program)
    if shutil.which("socat") is None:
        print("pipe e2e: socat is missing", file=sys.stderr)
        return 1
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(PipeTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    verdict = "passed" if result.wasSuccessful() else "FAILED"
    print(f"pipe e2e: {result.testsRun} tests, {verdict}")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
