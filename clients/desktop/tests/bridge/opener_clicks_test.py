"""Which clicks on links of the main window's page the opener hands to the system's default
handler (here a stand-in xdg-open first on PATH), and which it leaves to the webview."""

import os
import unittest

import bridge_support
import harness

PROGRAM = os.environ["LENSDECK_BRIDGE_PROGRAM"]

# Tops of the page's absolutely positioned links (dist/index.html); each is 200 by 30 pixels
# at 20 pixels from the left.
LINK_TOPS = {
    "https-plain": 100, "http-followed": 140, "local": 180, "blank-https": 220, "blank-http": 260,
    "blank-mailto": 300, "blank-tel": 340, "blank-ftp": 380, "blank-file": 420, "synthetic": 460,
}
# Held keys by the name the page reports, as X keysyms.
KEYSYMS = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}


class OpenerClicks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display()
        cls.reports = harness.ReportServer()
        cls.opener = bridge_support.FakeOpener()
        cls.program = harness.Program(PROGRAM, env={**cls.display.env(), "PATH": cls.opener.path()})
        try:
            cls.reports.next("href", timeout=30, where="app://localhost/index.html".__eq__)
            [cls.window] = harness.find_windows(cls.display)
        except AssertionError:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        cls.opener.close()
        cls.reports.close()
        cls.display.close()

    def click(self, link, keys=()):
        """Clicks `link` with `keys` held; returns how the page saw the click."""
        bridge_support.click(self.display, self.window, 60, LINK_TOPS[link] + 15,
                             [KEYSYMS[k] for k in keys])
        return self.click_report(link)

    def click_report(self, link):
        return self.reports.next("click", timeout=5, where=lambda v: v.startswith(f"{link} "))

    def assert_opens(self, link, keys, url):
        before = len(self.opener.calls())
        self.assertEqual(self.click(link, keys), f"{link} {'+'.join(keys) or 'none'} taken")
        calls = harness.wait_until(lambda: self.opener.calls()[before:], timeout=5,
                                   what=f"xdg-open for {url}")
        self.assertEqual(calls, [["xdg-open", url]])

    def test_new_tab_links_and_ctrl_or_shift_clicks_open_in_the_system(self):
        cases = [
            ("https-plain", ("ctrl",), "https://example.test/plain"),
            ("https-plain", ("shift",), "https://example.test/plain"),
            ("blank-https", (), "https://example.test/blank"),
            ("blank-http", (), "http://example.test/http"),
            ("blank-mailto", (), "mailto:someone@example.test"),
            ("blank-tel", (), "tel:+15550100"),
        ]
        for link, keys, url in cases:
            with self.subTest(link=link, keys=keys):
                self.assert_opens(link, keys, url)

    def test_other_clicks_are_left_to_the_webview(self):
        before = self.opener.calls()
        cases = [
            ("http-followed", ()),
            ("blank-https", ("alt",)),
            ("blank-ftp", ()),
            ("blank-file", ()),
        ]
        for link, keys in cases:
            with self.subTest(link=link, keys=keys):
                reported = self.click(link, keys).split()
                self.assertEqual(reported[0], link)
                for key in keys:
                    self.assertIn(key, reported[1].split("+"), "the key was held")
                self.assertEqual(reported[2], "left")
        # The webview followed the plain link itself (its answer, 204, leaves the page as it is).
        self.assertEqual(self.reports.next("followed", timeout=5), "http-followed")
        # A click that opens, after all of the above: its call is the only new one.
        self.assert_opens("blank-https", (), "https://example.test/blank")
        self.assertEqual(self.opener.calls(), before + [["xdg-open", "https://example.test/blank"]])

    def test_click_with_meta_held_is_left_to_the_webview(self):
        # The toolkit reports no Meta for pointer events on X11, so the page at /synthetic
        # dispatches the click itself, then a plain one on a link that opens.
        before = self.opener.calls()
        self.click("synthetic")
        self.reports.next("href", timeout=10, where="app://localhost/synthetic".__eq__)
        self.assertEqual(self.click_report("blank-https"), "blank-https meta left")
        self.assertEqual(self.click_report("blank-http"), "blank-http none taken")
        harness.wait_until(lambda: len(self.opener.calls()) > len(before), timeout=5,
                           what="xdg-open for the plain click")
        self.assertEqual(self.opener.calls(), before + [["xdg-open", "http://example.test/http"]])

    def test_plain_click_on_a_link_without_target_navigates_the_webview(self):
        before = self.opener.calls()
        self.assertEqual(self.click("local"), "local none left")
        self.reports.next("href", timeout=10, where="app://localhost/navigated".__eq__)
        self.assertEqual(self.opener.calls(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
