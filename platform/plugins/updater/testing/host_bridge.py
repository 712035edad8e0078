#!/usr/bin/env python3
"""Runs a Windows test binary under Wine with the Linux host's test peers within its reach.

Usage: host_bridge.py FEED_SERVER COMMAND...

A Windows process under Wine can start a Linux program but can neither wait for it nor read its
status, so the updater's tests ask this bridge instead: it listens on a loopback port, puts
"PORT TOKEN" into LENSDECK_HOST_BRIDGE, runs COMMAND (for instance `wine test.exe`) and exits
with its status. Each connection carries one JSON request line, with the token, and gets one
JSON answer:

    {"op": "run", "argv": ["minisign", ...]}   -> {"status": N, "out": B64, "err": B64}
    {"op": "start", "args": [...]}              -> {"id": N, "line": "first line of output"}
    {"op": "stop", "id": N}                     -> {}

"run" runs openssl or minisign only; "start" starts FEED_SERVER under this Python with the
given arguments. A failure answers {"error": "..."}. Servers still running at the end are
stopped.
"""

import base64
import json
import os
import secrets
import socket
import subprocess
import sys
import threading

TOOLS = ("openssl", "minisign")
LIMIT = 30  # seconds for one tool, or for a server to announce itself


class Bridge:
    def __init__(self, feed_server):
        self.feed_server = feed_server
        self.token = secrets.token_hex(16)
        self.servers = {}
        self.next_id = 1
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            connection, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        with connection, connection.makefile("rwb") as stream:
            try:
                request = json.loads(stream.readline())
                if not secrets.compare_digest(str(request.get("token", "")), self.token):
                    raise ValueError("wrong token")
                answer = getattr(self, "op_" + request["op"])(request)
            except Exception as error:  # the test reports it as its failure
                answer = {"error": f"{type(error).__name__}: {error}"}
            stream.write(json.dumps(answer).encode())

    def op_run(self, request):
        argv = [str(arg) for arg in request["argv"]]
        if argv[0] not in TOOLS:
            raise ValueError(f"not a test tool: {argv[0]}")
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
        return {"status": done.returncode, "out": base64.b64encode(done.stdout).decode(),
                "err": base64.b64encode(done.stderr).decode()}

    def op_start(self, request):
        args = [str(arg) for arg in request["args"]]
        server = subprocess.Popen([sys.executable, self.feed_server, *args],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = []
        reader = threading.Thread(target=lambda: line.append(server.stdout.readline()))
        reader.start()
        reader.join(LIMIT)
        if not line or not line[0]:
            server.kill()
            server.wait()
            raise RuntimeError("the feed server did not announce its port")
        with self.lock:
            server_id, self.next_id = self.next_id, self.next_id + 1
            self.servers[server_id] = server
        return {"id": server_id, "line": line[0].decode()}

    def op_stop(self, request):
        with self.lock:
            server = self.servers.pop(int(request["id"]), None)
        if server is not None:
            server.terminate()
            server.wait()
        return {}

    def stop_all(self):
        with self.lock:
            servers, self.servers = list(self.servers.values()), {}
        for server in servers:
            server.kill()
            server.wait()


def main():
    bridge = Bridge(sys.argv[1])
    port = bridge.listener.getsockname()[1]
    env = dict(os.environ, LENSDECK_HOST_BRIDGE=f"{port} {bridge.token}")
    try:
        status = subprocess.call(sys.argv[2:], stdin=subprocess.DEVNULL, env=env)
    finally:
        bridge.stop_all()
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
