"""The page bridge, the command check, the content security policy and the window icon, seen
from a page of the real program in its main window."""

import os
import unittest

import bridge_support
import harness

PROGRAM = os.environ["LENSDECK_BRIDGE_PROGRAM"]
ICON = os.environ["LENSDECK_ICON"]
REFUSED = ("127.0.0.2", 38918)  # the address that the page's policy must keep it from


class MainWindowPage(unittest.TestCase):
    """One start of the program on the route /checks, whose page calls the bridge and tries
    the policy once and reports each result."""

    @classmethod
    def setUpClass(cls):
        # The page's update check and the policy's violation reports go to the maker's services,
        # which only a network namespace without a way out keeps them from reaching.
        if os.environ.get("LENSDECK_ISOLATED") != "1":
            raise unittest.SkipTest("needs a network namespace of its own (see `isolated`)")
        cls.display = harness.Display()
        cls.reports = harness.ReportServer()
        cls.refused = bridge_support.Listener(*REFUSED)
        cls.program = harness.Program(PROGRAM, ["tidewarden-lensdeck://checks"],
                                      env=cls.display.env())
        try:
            cls.reports.next("checks", timeout=30)
        except AssertionError:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        cls.refused.close()
        cls.reports.close()
        cls.display.close()

    def report(self, kind):
        return self.reports.next(kind, timeout=5)

    def test_commands_pass_or_fail_the_check(self):
        self.assertEqual(self.report("href"), "app://localhost/checks/")
        answers = {
            "plugin:app|version": 'ok "1.1.3"',
            "plugin:deep-link|get_current":
                'error plugin:deep-link|get_current is not permitted for window "main" from '
                'origin "app://localhost"',
            "plugin:tray|new": 'error plugin:tray|new: no plug-in named "tray" is registered',
        }
        for command, answer in answers.items():
            with self.subTest(command=command):
                self.assertEqual(self.report(f"invoke {command}"), answer)

    def test_update_check_passes_the_check_and_reaches_the_updater(self):
        # The update service is out of reach in the test's namespace, so the updater fails;
        # what matters is who answers.
        answer = self.report("invoke plugin:updater|check")
        self.assertTrue(answer.startswith("error "), answer)
        self.assertNotIn("is not permitted", answer)
        self.assertNotIn("no plug-in named", answer)

    def test_policy_blocks_inline_scripts_and_foreign_addresses(self):
        self.assertEqual(self.report("inline-script"), "blocked")
        for violation in ["script-src-elem inline", "connect-src http://127.0.0.2:38918/refused"]:
            with self.subTest(violation=violation):
                self.reports.next("csp-violation", timeout=5, where=violation.__eq__)
        self.assertEqual(self.report("fetch-127.0.0.1"), "passed")
        self.assertEqual(self.report("fetched"), "127.0.0.1")
        self.assertEqual(self.report("fetch-127.0.0.2"), "failed")
        self.assertEqual(self.refused.accepted, 0, "the page reached 127.0.0.2")

    def test_web_process_runs_in_the_sandbox(self):
        # The page above loaded and called commands from inside it.
        processes = bridge_support.descendants(self.program.process.pid)
        web = [pid for pid, name in processes.items() if name == "WebKitWebProces"]
        self.assertTrue(web, processes)
        for pid in web:
            with self.subTest(pid=pid):
                self.assertIn("bwrap", bridge_support.ancestors(pid, self.program.process.pid))
                for kind in ["mnt", "pid", "net"]:
                    self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/{kind}"),
                                        os.readlink(f"/proc/self/ns/{kind}"), kind)
                # The program's own files, its home folder with them, are out of its sight.
                self.assertFalse(os.path.exists(f"/proc/{pid}/root{self.program.stdout_path}"))

    def test_window_is_titled_and_carries_the_default_icon(self):
        [window] = harness.find_windows(self.display)
        icon = bridge_support.window_icon(self.display, window)
        self.assertEqual(icon[:2], [32, 32])
        self.assertEqual(len(icon), 2 + 32 * 32, "exactly one image, of 32 by 32 pixels")
        self.assertEqual(icon[2:], bridge_support.ico_first_image_argb(ICON))


if __name__ == "__main__":
    unittest.main(verbosity=2)
