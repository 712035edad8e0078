"""Helpers of the bridge tests: a stand-in for xdg-open that records how it was called, a
listener that counts the connections it is offered, clicks through the X server's test
extension, and icons as the X server and ImageMagick see them. Every wait is bounded."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading

import harness


class FakeOpener:
    """A folder to put first on PATH, holding an `xdg-open` that appends its arguments to a
    file, one call a line, tab-separated (the opener never passes tabs or newlines)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="lensdeck-opener-")
        self.log = os.path.join(self.folder, "calls.txt")
        script = os.path.join(self.folder, "xdg-open")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n{ printf 'xdg-open'; printf '\\t%s' \"$@\"; printf '\\n'; }"
                    f" >> '{self.log}'\n")
        os.chmod(script, 0o755)

    def path(self):
        return f"{self.folder}:{os.environ.get('PATH', '/usr/bin:/bin')}"

    def calls(self):
        """Every call so far, each the list of its argv."""
        try:
            with open(self.log) as f:
                return [line.rstrip("\n").split("\t") for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Listener:
    """Accepts and counts connections on (host, port) until closed; reads nothing."""

    def __init__(self, host, port):
        self.socket = socket.create_server((host, port))
        self.socket.settimeout(0.2)
        self.accepted = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.socket.accept()
            except (socket.timeout, OSError):
                continue
            self.accepted += 1
            connection.close()

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.socket.close()


def click(display, window, x, y, keys=()):
    """A primary-button click at (x, y) of `window` while `keys` (X keysym names) are held."""
    args = ["xdotool", "mousemove", "--window", str(window), str(x), str(y)]
    for key in keys:
        args += ["keydown", key]
    args += ["click", "1"]
    for key in reversed(keys):
        args += ["keyup", key]
    harness.run_tool(args, display.env())


def window_icon(display, window):
    """The cardinals of the window's _NET_WM_ICON: width, height, then ARGB pixels."""
    out = harness.run_tool(["xprop", "-id", str(window), "-notype", "-f", "_NET_WM_ICON", "32c",
                            "_NET_WM_ICON"], display.env())
    _, _, values = out.partition("=")
    return [int(v) for v in values.replace("\n", " ").split(",") if v.strip()]


def ico_first_image_argb(path):
    """The first image of an .ico file as ImageMagick decodes it, each pixel an ARGB cardinal,
    the form that _NET_WM_ICON holds."""
    rgba = subprocess.run(["convert", f"{path}[0]", "-depth", "8", "rgba:-"], check=True,
                          capture_output=True, timeout=20).stdout
    return [rgba[i + 3] << 24 | rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2]
            for i in range(0, len(rgba), 4)]


def descendants(pid):
    """The processes below `pid`, each by its pid with its short name (/proc/<pid>/comm)."""
    found = {}
    pending = [pid]
    while pending:
        parent = pending.pop()
        for task in os.listdir(f"/proc/{parent}/task"):
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(child) for child in f.read().split()]
            except FileNotFoundError:
                continue
            for child in children:
                try:
                    with open(f"/proc/{child}/comm") as f:
                        found[child] = f.read().strip()
                except FileNotFoundError:
                    continue
                pending.append(child)
    return found


def ancestors(pid, top):
    """The short names of the processes between `pid` and its ancestor `top`, nearest first."""
    names = []
    while True:
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
        if pid in (top, 0, 1):
            return names
        with open(f"/proc/{pid}/comm") as f:
            names.append(f.read().strip())
