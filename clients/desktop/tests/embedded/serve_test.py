"""What the embedded HTTP server answers, compared with the distribution folder it embeds."""

import os
import unittest

import harness
import served

PROGRAM = os.environ["LENSDECK_PROGRAM"]
NO_INDEX_PROGRAM = os.environ["LENSDECK_NO_INDEX_PROGRAM"]

MIME_BY_EXTENSION = {
    "html": "text/html", "js": "text/javascript", "css": "text/css", "svg": "image/svg+xml",
    "webp": "image/webp", "wasm": "application/wasm", "woff": "application/font-woff",
    "ttf": "application/font-sfnt", "map": "text/html",
}


def first_key(files, extension):
    keys = sorted(k for k in files if k.endswith("." + extension))
    return keys[0] if keys else None


def escape_first_letter(key):
    """The key with the first letter of its file name percent-escaped: /a/%62c.js for /a/bc.js."""
    folder, name = key.rsplit("/", 1)
    return f"{folder}/%{ord(name[0]):02X}{name[1:]}"


class ShippedAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = served.dist_files()
        cls.server = served.EmbeddedProgram(PROGRAM)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def get(self, target, *options):
        return served.curl(self.server.port, target, *options)

    def assert_answer(self, answer, key, mime, with_policy, target):
        self.assertEqual(answer.status, 200, target)
        self.assertEqual(answer.body, self.files[key], target)
        self.assertEqual(answer.header("Content-Type"), mime, target)
        self.assertEqual(answer.header("Content-Length"), str(len(answer.body)), target)
        self.assertEqual(answer.header("Content-Security-Policy") is not None, with_policy, target)

    def test_port_is_on_loopback_only_and_announced_on_stdout(self):
        self.assertEqual(self.server.addresses, [f"127.0.0.1:{self.server.port}"])
        line = f"lensdeck sending message: port:{self.server.port}\n"
        harness.wait_until(lambda: line in self.server.program.stdout(), timeout=10,
                           what=f"{line!r} on stdout")

    def test_targets_are_answered_with_the_files_of_the_folder(self):
        page = "/index.html"
        cases = [
            ("/", page, "text/html", True),
            (page, page, "text/html", True),
            (page + "/", page, "text/html", True),
            ("/dash/127.0.0.1/3000/console", page, "text/html", True),
            # A query is part of the looked-up text, so it names no file and gets the start page.
            (first_key(self.files, "js") + "?v=1", page, "text/html", True),
            # Components that climb stay in the key: nothing outside the table is reachable.
            ("/../../clients/desktop/app.conf.json", page, "text/html", True),
            # A path ending in ".svg" is typed by its extension, whatever answers it.
            ("/no-such-picture.svg", page, "image/svg+xml", True),
        ]
        for extension, mime in MIME_BY_EXTENSION.items():
            key = first_key(self.files, extension)
            if key and extension != "html":
                cases.append((key, key, mime, False))
                cases.append((escape_first_letter(key), key, mime, False))
        script = first_key(self.files, "js")
        folder, name = script.rsplit("/", 1)
        cases.append((f"{folder}%2F{name}", script, "text/javascript", False))
        cases.append((f"{folder}%5C{name}", script, "text/javascript", False))

        for target, key, mime, with_policy in cases:
            with self.subTest(target=target):
                self.assert_answer(self.get(target), key, mime, with_policy, target)

    def test_policy_is_the_configured_one_with_a_hash_of_every_script(self):
        configured = served.configured_policy()
        hashes = {served.script_hash(content)
                  for key, content in self.files.items() if key.endswith(".js")}
        for target in ["/", "/dash/127.0.0.1/3000/console"]:
            with self.subTest(target=target):
                text = self.get(target).header("Content-Security-Policy")
                self.assertTrue(text.isascii())
                policy = served.parse_policy(text)
                self.assertEqual(sorted(policy), sorted(configured))
                for name, sources in configured.items():
                    if name != "script-src":
                        self.assertEqual(policy[name], sources, name)
                script_src = policy["script-src"]
                self.assertEqual(script_src[:len(configured["script-src"])],
                                 configured["script-src"])
                added = script_src[len(configured["script-src"]):]
                self.assertEqual(len(added), len(set(added)), "a hash listed twice")
                self.assertEqual(set(added), hashes)

    def test_every_method_gets_the_answer_of_get_and_head_gets_no_body(self):
        for target in ["/", first_key(self.files, "js")]:
            expected = self.get(target)
            for options in [("-X", "POST", "--data", "a=1"), ("-X", "PUT", "--data", "a=1"),
                            ("-X", "DELETE"), ("-X", "BREW"), ("-X", "OPTIONS"),
                            ("-X", "PATCH", "--data-binary", "\x01\x7f")]:
                with self.subTest(target=target, method=options[1]):
                    answer = self.get(target, *options)
                    self.assertEqual(answer.status, expected.status)
                    self.assertEqual(answer.fields_without_date(), expected.fields_without_date())
                    self.assertEqual(answer.body, expected.body)

            with self.subTest(target=target, method="HEAD"):
                # A GET right behind the HEAD on one connection: any body byte of the HEAD answer
                # would be read as the start of the next answer.
                conn = served.Connection(self.server.port)
                self.addCleanup(conn.close)
                conn.send(f"HEAD {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode() +
                          served.get_request(target, close=True))
                head = conn.read_answer(head=True)
                after = conn.read_answer()
                self.assertEqual(head.status, expected.status)
                self.assertEqual(head.fields_without_date(), expected.fields_without_date())
                self.assertEqual(after.body, expected.body)
                self.assertTrue(conn.closed_by_server())

    def test_a_client_that_goes_away_does_not_disturb_the_next(self):
        def before_the_answer():
            conn = served.Connection(self.server.port)
            conn.send(served.get_request("/"))
            return conn

        def in_the_middle_of_an_answer():
            return served.stall_writes(self.server.port)

        for leave in [before_the_answer, in_the_middle_of_an_answer]:
            with self.subTest(leave.__name__):
                leave().reset()
                # Well inside the write deadline: a reset ends the pending write at once.
                answer = served.curl(self.server.port, "/", timeout=5)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.body, self.files["/index.html"])
        self.assertTrue(self.server.program.alive())


class WithoutStartPage(unittest.TestCase):
    """A build over a folder without index.html, where a lookup can find nothing."""

    @classmethod
    def setUpClass(cls):
        cls.server = served.EmbeddedProgram(NO_INDEX_PROGRAM)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_a_target_that_resolves_to_nothing_gets_an_empty_404(self):
        for target, options in [("/", ()), ("/index.html", ()), ("/dash/127.0.0.1/3000", ()),
                                ("/assets/missing.js", ()), ("/", ("-X", "POST", "-d", "a"))]:
            with self.subTest(target=target, options=options):
                answer = served.curl(self.server.port, target, *options)
                self.assertEqual(answer.status, 404)
                self.assertEqual(answer.body, b"")
                self.assertEqual(answer.header("Content-Length"), "0")
                self.assertIsNone(answer.header("Content-Type"))
                self.assertIsNone(answer.header("Content-Security-Policy"))

        answer = served.curl(self.server.port, "/assets/lone-T3st0002.js")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.header("Content-Type"), "text/javascript")
        self.assertIn(b"export const lone", answer.body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
