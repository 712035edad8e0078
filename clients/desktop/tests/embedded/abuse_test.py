"""Clients that misbehave, and the embedded HTTP server still answering everyone else."""

import os
import random
import selectors
import socket
import threading
import time
import unittest

import served

PROGRAM = os.environ["LENSDECK_PROGRAM"]

# Bounds of the HTTP server that the program starts (platform/http/server.hpp, Limits).
READ_DEADLINE = 10.0
WRITE_DEADLINE = 10.0

SMUGGLED = served.get_request("/smuggled")


class Abuse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = served.dist_files()["/index.html"]
        cls.server = served.EmbeddedProgram(PROGRAM)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def connect(self, **options):
        conn = served.Connection(self.server.port, **options)
        self.addCleanup(conn.close)
        return conn

    def assert_serves_others(self, timeout=5):
        answer = served.curl(self.server.port, "/", timeout=timeout)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.body, self.page)

    def test_malformed_requests_are_refused_and_their_connections_closed(self):
        cases = [
            (b"\x00\xff\xfe garbage\r\n\r\n", 400),
            (random.Random(7).randbytes(4096), 400),
            (b"GET\r\n\r\n", 400),
            (b"GET /\x01 HTTP/1.1\r\n\r\n", 400),
            (b"GET / HTTP/9.9\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400),
            # Transfer codings that do not end in chunked leave the body's end unknown: what
            # follows must not be read as the next request.
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + SMUGGLED, 400),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + SMUGGLED, 400),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked, br\r\n\r\n" + SMUGGLED,
             400),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s"
             % (len(SMUGGLED), SMUGGLED), 400),
            (b"POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413),
            (b"GET / HTTP/1.1\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", 431),
        ]
        for request, status in cases:
            with self.subTest(request=request[:40], status=status):
                conn = self.connect(timeout=5)
                conn.send(request)
                answer = conn.read_answer()
                self.assertEqual(answer.status, status)
                self.assertEqual(answer.body, b"")
                self.assertIsNone(answer.header("Content-Type"))
                self.assertTrue(conn.closed_by_server())
                self.assert_serves_others()

    def test_a_slow_sender_holds_only_its_own_connection_until_its_deadline(self):
        conn = self.connect(timeout=READ_DEADLINE + 5)
        conn.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        stop = threading.Event()

        def drip():
            while not stop.wait(0.5):
                try:
                    conn.sock.send(b"X")
                except OSError:
                    return

        dripping = threading.Thread(target=drip)
        dripping.start()
        try:
            for _ in range(3):
                self.assert_serves_others()
            # Cut at the read deadline, never answered.
            self.assertTrue(conn.closed_by_server())
        finally:
            stop.set()
            dripping.join(5)
        self.assert_serves_others()

    def test_a_client_that_never_reads_delays_others_at_most_by_the_write_deadline(self):
        stalled = served.stall_writes(self.server.port)
        self.addCleanup(stalled.close)
        # One answer at a time: others wait while the server's write to the stalled client runs
        # out its deadline, and not longer. Which of the two requests meets that write depends
        # on how far the server got with the stalled client's pipelined requests when its
        # writes began to wait (the system's send buffer may take one more answer), so each may
        # wait once, never longer.
        self.assert_serves_others(timeout=WRITE_DEADLINE + 5)
        self.assert_serves_others(timeout=WRITE_DEADLINE + 5)
        stalled.sock.setblocking(True)
        stalled.sock.settimeout(5)
        self.assertTrue(stalled.ended(), "the stalled connection outlived its write deadline")
        self.assertTrue(self.server.program.alive())

    def test_five_hundred_connections_at_once_are_all_answered(self):
        count = 500
        selector = selectors.DefaultSelector()
        received = {}
        try:
            for _ in range(count):
                sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                received[sock] = b""
            for sock in received:
                sock.sendall(served.get_request("/", close=True))
                sock.setblocking(False)
                selector.register(sock, selectors.EVENT_READ)
            open_count = count
            deadline = time.monotonic() + 30
            while open_count and time.monotonic() < deadline:
                for key, _ in selector.select(timeout=1):
                    try:
                        chunk = key.fileobj.recv(65536)
                    except ConnectionResetError:
                        chunk = b""
                    if chunk:
                        received[key.fileobj] += chunk
                    else:
                        selector.unregister(key.fileobj)
                        open_count -= 1
            self.assertEqual(open_count, 0, "connections still waiting after 30 s")
        finally:
            selector.close()
            for sock in received:
                sock.close()

        statuses = [data.split(b"\r\n", 1)[0] for data in received.values()]
        self.assertEqual(statuses, [b"HTTP/1.1 200 OK"] * count)
        self.assertTrue(all(data.endswith(b"\r\n\r\n" + self.page) for data in received.values()))
        self.assert_serves_others()


if __name__ == "__main__":
    unittest.main(verbosity=2)
