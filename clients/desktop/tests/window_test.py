"""The program's main window, its start page and its end, seen from outside."""

import os
import tempfile
import unittest

import harness

FIXTURE = os.environ["LENSDECK_FIXTURE_PROGRAM"]
PROGRAM = os.environ["LENSDECK_PROGRAM"]
TOOLS = os.environ["LENSDECK_TOOLS_DIR"]


class MainWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display()
        cls.reports = harness.ReportServer()

    @classmethod
    def tearDownClass(cls):
        cls.reports.close()
        cls.display.close()

    def start(self, binary, *args, env=None):
        self.reports.reset()
        program = harness.Program(binary, args, env={**self.display.env(), **(env or {})})
        self.addCleanup(program.close)
        return program

    def test_start_without_arguments_shows_the_start_page_and_ends_when_closed(self):
        program = self.start(FIXTURE)
        self.assertEqual(self.reports.next("href"), "app://localhost/index.html")
        [window] = harness.find_windows(self.display)
        self.assertEqual(harness.window_size(self.display, window), (800, 600))

        log = os.path.join(program.home, "data", "dev.tidewarden.lensdeck", "logs",
                           "Tidewarden LensDeck Desktop.log")
        self.assertTrue(os.path.isfile(log), "the log folder is made with missing parents")

        harness.close_window(self.display, window, TOOLS)
        self.assertEqual(program.wait(15), 0)

    def test_shipped_start_page_renders(self):
        self.start(PROGRAM)
        [window] = harness.find_windows(self.display)
        self.assertEqual(harness.window_size(self.display, window), (800, 600))
        with tempfile.TemporaryDirectory() as folder:
            shot = os.path.join(folder, "window.png")
            harness.wait_until(lambda: not harness.screenshot_is_blank(self.display, window, shot),
                               timeout=20, interval=0.5, what="a rendered page")

    def test_first_argument_that_is_not_utf8_is_read_with_replacements(self):
        program = self.start(FIXTURE, os.fsdecode(b"\xff\xfe not utf-8"), "second")
        self.assertEqual(self.reports.next("href"), "app://localhost/index.html")
        [window] = harness.find_windows(self.display)
        harness.close_window(self.display, window, TOOLS)
        self.assertEqual(program.wait(15), 0)
        self.assertNotIn("panicked", program.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
