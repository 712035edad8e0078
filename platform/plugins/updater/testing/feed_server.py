#!/usr/bin/env python3
"""An HTTPS release feed for the updater's tests, on 127.0.0.1 only.

Usage: feed_server.py CERT KEY ROUTES REQUESTS

Binds a port chosen by the system, prints it as one line on standard output, then answers GET
requests until it is killed. ROUTES is a JSON file, read anew for every request:

    {"/path": {"status": 200, "body_file": "/abs/file", "no_length": false}}

A path without a route answers 404. "no_length" sends the body without Content-Length and
ends it by closing the connection. Each request is appended to REQUESTS as one JSON line with
its path, Accept and User-Agent.
"""

import http.server
import json
import os
import ssl
import sys
import threading
import time

CERT, KEY, ROUTES, REQUESTS = sys.argv[1:5]
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(REQUESTS, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "path": self.path,
                "accept": self.headers.get("Accept"),
                "user_agent": self.headers.get("User-Agent"),
            }) + "\n")
        with open(ROUTES, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404}
        body = b""
        if route.get("body_file"):
            with open(route["body_file"], "rb") as f:
                body = f.read()
        self.send_response(route.get("status", 200))
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        elif route.get("status", 200) != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        # Several writes, so that the client sees the body in more than one piece; a large body
        # (a benchmark's release) in larger ones, so that the server is not what is measured.
        piece = 16384 if len(body) < (1 << 20) else (1 << 20)
        view = memoryview(body)
        for start in range(0, len(body), piece):
            self.wfile.write(view[start:start + piece])
            self.wfile.flush()


def exit_with_parent():
    """Ends the server when the test that started it is gone, however it ended."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
