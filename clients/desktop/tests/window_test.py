"""The program's main window, its start page and its end, seen from outside."""

import os
import re
import subprocess
import tempfile
import unittest
import urllib.request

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

    def test_a_bound_embedded_server_keeps_the_program_running_without_windows(self):
        program = self.start(FIXTURE)
        self.reports.next("href")
        [window] = harness.find_windows(self.display)

        send_pipe_line("cli:tidewarden-lensdeck://embedded")
        port = harness.wait_until(
            lambda: (m := re.search(r"lensdeck sending message: port:(\d+)\n\n",
                                    program.stdout())) and int(m.group(1)),
            what="the embedded server's port")

        harness.close_window(self.display, window, TOOLS)
        harness.wait_until(lambda: not subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{harness.TITLE}$"],
            env={**os.environ, **self.display.env()}, capture_output=True).stdout.strip(),
            what="the window to close")
        self.assertTrue(program.alive(), "an exit request is held back while a port is held")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
            self.assertEqual(answer.status, 200)

        self.reports.reset()
        send_pipe_line("cli:tidewarden-lensdeck://dash/127.0.0.1/3000")
        self.assertEqual(self.reports.next("href"), "app://localhost/dash//127.0.0.1/3000")
        harness.find_windows(self.display)
        self.assertTrue(program.alive())


class LaterStartWithoutDisplay(unittest.TestCase):
    def test_hands_over_even_when_its_window_fails_first(self):
        # A later start without a display fails to make its window at once; pinned to one core
        # that a busy loop holds, its pipe task runs late, and the hand-over must still win.
        core = max(os.sched_getaffinity(0))
        running = harness.Program(FIXTURE, ["tidewarden-lensdeck://embedded"])
        self.addCleanup(running.close)
        harness.wait_until(lambda: "listening.." in running.stdout(), what="the pipe server")
        busy = subprocess.Popen(["taskset", "-c", str(core), "sh", "-c", "while :; do :; done"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(busy.wait)
        self.addCleanup(busy.kill)
        starts = 20
        for i in range(starts):
            later = harness.Program("taskset", ["-c", str(core), FIXTURE])
            self.addCleanup(later.close)
            self.assertEqual(later.wait(30), 0, f"start {i}: {later.stderr()}")
            self.assertEqual(later.stderr(), "")
        harness.wait_until(lambda: running.stdout().count("lensdeck got message: cli:\n") >= starts,
                           timeout=15, what="every hand-over line")
        self.assertEqual(running.stdout().count("lensdeck got message: cli:\n"), starts)
        self.assertTrue(running.alive(), running.stderr())

    def test_without_a_running_instance_it_stops_on_the_failure(self):
        alone = harness.Program(FIXTURE)
        self.addCleanup(alone.close)
        self.assertEqual(alone.wait(15), -6)  # the fatal stop aborts
        self.assertIn("Failed to setup app: no display", alone.stderr())


def send_pipe_line(line):
    """Writes one line to the running instance's pipe, as a later start does."""
    subprocess.run(["socat", "-u", "-", "ABSTRACT-CONNECT:tw-lensdeck-vantor.sock"],
                   input=(line + "\n").encode(), check=True, timeout=10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
