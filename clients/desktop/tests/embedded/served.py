"""The program at its embedded start, seen as a companion host sees it: a loopback port that
serves the web user interface. Answers are read through curl, as a companion would, or through a
raw socket where a test needs bytes that curl never sends. Every wait is bounded."""

import base64
import dataclasses
import glob
import hashlib
import json
import os
import socket
import struct
import subprocess
import tempfile
import time

import harness

EMBEDDED_LINK = "tidewarden-lensdeck://embedded"
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
APP_CONFIG = os.path.join(REPO, "clients", "desktop", "app.conf.json")
WEB_DIST = os.environ.get("LENSDECK_WEB_DIST") or os.path.join(REPO, "clients", "web", "dist")


def listening_addresses(pid):
    """The local addresses ("127.0.0.1:40123") of the TCP sockets that `pid` listens on."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, timeout=10,
                         check=True).stdout
    return [line.split()[3] for line in out.splitlines() if f"pid={pid}," in line]


class EmbeddedProgram:
    """One start of `binary` with the embedded link: no window, an HTTP server on loopback."""

    def __init__(self, binary, timeout=15.0):
        self.program = harness.Program(binary, [EMBEDDED_LINK])
        try:
            def bound():
                if not self.program.alive():
                    raise AssertionError(f"the program ended: {self.program.stderr()}")
                return listening_addresses(self.program.process.pid)
            self.addresses = harness.wait_until(bound, timeout, what="a listening socket")
            self.port = int(self.addresses[0].rsplit(":", 1)[1])
        except BaseException:
            self.program.close()
            raise

    def url(self, target):
        return f"http://127.0.0.1:{self.port}{target}"

    def close(self):
        self.program.close()


@dataclasses.dataclass
class Answer:
    status: int
    headers: list  # (name, value) pairs in the order received
    body: bytes

    def values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header(self, name):
        """The one value of `name`, or None; fails when the field is there more than once."""
        found = self.values(name)
        if len(found) > 1:
            raise AssertionError(f"{name} sent {len(found)} times")
        return found[0] if found else None

    def fields_without_date(self):
        return [(k.lower(), v) for k, v in self.headers if k.lower() != "date"]


def parse_head(block):
    lines = block.decode("latin-1").split("\r\n")
    version, status = lines[0].split(" ", 2)[:2]
    if not version.startswith("HTTP/"):
        raise AssertionError(f"not a status line: {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        if line:
            name, value = line.split(":", 1)
            headers.append((name, value.strip(" \t")))
    return int(status), headers


def curl(port, target, *options, timeout=10):
    """One request through curl (target sent as written); the answer as curl received it."""
    with tempfile.TemporaryDirectory() as folder:
        head_path = os.path.join(folder, "head")
        body_path = os.path.join(folder, "body")
        result = subprocess.run(
            ["curl", "-sS", "--noproxy", "*", "--path-as-is", "--max-time", str(timeout),
             "-D", head_path, "-o", body_path, *options, f"http://127.0.0.1:{port}{target}"],
            capture_output=True, timeout=timeout + 5)
        if result.returncode != 0:
            raise AssertionError(f"curl {target} {options}: {result.stderr.decode()}")
        with open(head_path, "rb") as f:
            status, headers = parse_head(f.read().rstrip(b"\r\n"))
        body = b""
        if os.path.exists(body_path):
            with open(body_path, "rb") as f:
                body = f.read()
        return Answer(status, headers, body)


class Connection:
    """A raw client connection with a read buffer, for answers that curl would hide."""

    def __init__(self, port, timeout=10.0, receive_buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the server closed the connection")
        self.buffer += chunk

    def read_answer(self, head=False):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        block, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status, headers = parse_head(block)
        answer = Answer(status, headers, b"")
        length = 0 if head else int(answer.header("Content-Length") or 0)
        while len(self.buffer) < length:
            self._fill()
        answer.body, self.buffer = self.buffer[:length], self.buffer[length:]
        return answer

    def closed_by_server(self):
        """True once the server has closed (EOF or reset) with nothing more sent; waits at most
        the socket's timeout."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return not self.buffer
                self.buffer += chunk
        except ConnectionResetError:
            return not self.buffer
        except socket.timeout:
            return False

    def ended(self):
        """True once the server has closed (EOF or reset), whatever it sent before; waits at most
        the socket's timeout."""
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def reset(self):
        """Closes with a reset instead of an orderly end, as a client that crashed would."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def get_request(target, close=False):
    extra = "Connection: close\r\n" if close else ""
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()


def server_send_queue(port):
    """Bytes the server's side of its connections has sent but the clients have not taken."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, timeout=10, check=True).stdout
    return sum(int(line.split()[1]) for line in out.splitlines() if line.strip())


def stall_writes(port, target="/index.html", timeout=10.0):
    """A connection that pipelines requests and never reads, until the server is in the middle
    of writing an answer to it: the server reads a connection's next request only once the
    answer to the previous one is written, so once the client cannot send any more while the
    server's side holds unread answers, a write waits for the client."""
    conn = Connection(port, receive_buffer=4096)
    conn.sock.setblocking(False)
    request = get_request(target) * 64
    deadline = time.monotonic() + timeout
    blocked_since = None
    while time.monotonic() < deadline:
        try:
            conn.sock.send(request)
            blocked_since = None
        except BlockingIOError:
            blocked_since = blocked_since or time.monotonic()
            if time.monotonic() - blocked_since > 0.5 and server_send_queue(port) > 0:
                return conn
            time.sleep(0.02)
    conn.close()
    raise AssertionError("the server's writes never stalled")


def dist_files(root=WEB_DIST):
    """Every file of a distribution folder, keyed by its asset key ("/assets/x.js")."""
    files = {}
    for path in glob.glob(os.path.join(root, "**", "*"), recursive=True):
        if os.path.isfile(path):
            key = "/" + os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, "rb") as f:
                files[key] = f.read()
    return files


def script_hash(content):
    return "'sha256-" + base64.b64encode(hashlib.sha256(content).digest()).decode() + "'"


def configured_policy():
    """The configured directives as name -> list of sources."""
    with open(APP_CONFIG, encoding="utf-8") as f:
        csp = json.load(f)["app"]["security"]["csp"]
    return {name: (value.split() if isinstance(value, str) else list(value))
            for name, value in csp.items()}


def parse_policy(text):
    """A policy text as name -> list of sources; fails on a directive named twice."""
    directives = {}
    for part in text.split("; "):
        name, *sources = part.split(" ")
        if name in directives:
            raise AssertionError(f"directive {name} named twice")
        directives[name] = sources
    return directives
