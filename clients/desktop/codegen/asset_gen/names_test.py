"""Asset folders whose file names or links the build cannot take fail the configuration with one
message that names each such file; awkward names that it can take end up in the table.

    names_test.py <repo root> <lensdeck_asset_gen>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO, GENERATOR = sys.argv[1], sys.argv[2]
FIXTURE = os.path.join(REPO, "clients", "desktop", "codegen", "asset_gen", "names_fixture")


def configure(dist, build):
    return subprocess.run(
        ["cmake", "-S", FIXTURE, "-B", build, "-G", "Ninja", f"-DLENSDECK_REPO={REPO}",
         f"-DLENSDECK_ASSET_GEN={GENERATOR}", f"-DLENSDECK_DIST={dist}"],
        capture_output=True, text=True, timeout=120)


class AssetNames(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lensdeck_asset_names_")
        self.dist = os.path.join(self.tmp, "dist")
        os.makedirs(os.path.join(self.dist, "sub"))
        self.write("index.html", b"<!doctype html><p>start</p>\n")
        self.write("sub/x.txt", b"x\n")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, data):
        with open(os.path.join(self.dist, name), "wb") as f:
            f.write(data)

    def test_files_the_build_cannot_take_are_named_in_one_message(self):
        cases = [
            ("a;b.js", '"a;b.js": its name holds a ";"'),
            ("sub/c;", '"sub/c;": its name holds a ";"'),
            ("new\nline.js", '"new\\nline.js": its name holds a new line'),
            ('quote".js', '"quote".js": its name holds a double quote'),
            ("back\\slash.js", '"back\\slash.js": its name holds a backslash'),
            ("pipe|.js", '"pipe|.js": its name holds a "|"'),
            ("v${x}.js", '"v${x}.js": its name holds "${"'),
        ]
        for name, _ in cases:
            self.write(name, b"q\n")
        os.symlink("nowhere", os.path.join(self.dist, "dangling.js"))
        os.symlink("sub", os.path.join(self.dist, "folder"))
        cases += [("dangling.js", '"dangling.js": a symbolic link whose target does not exist'),
                  ("folder", '"folder": a symbolic link to a folder')]

        result = configure(self.dist, os.path.join(self.tmp, "build"))
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr.count("CMake Error"), 1, result.stderr)
        message = " ".join(result.stderr.split())  # CMake wraps the first line of its message
        self.assertIn("lensdeck_asset_table(names_table): cannot embed these files of", message)
        for name, expected in cases:
            self.assertIn(" ".join(expected.split()), message, name)
        self.assertNotIn('"index.html"', message)
        self.assertNotIn('"sub/x.txt"', message)

    def test_awkward_names_the_build_can_take_reach_the_table(self):
        names = ["a$b #c.js", "it's (1) [2] {3}.css", "\u00e9 \u00fc.txt", "a&b<c>.svg",
                 "p$(x)%20.js", "tab\there.txt", "sub/dollar$"]
        for i, name in enumerate(names):
            self.write(name, b"n" * (i + 1))
        os.symlink("sub/x.txt", os.path.join(self.dist, "linked.txt"))
        build = os.path.join(self.tmp, "build")

        result = configure(self.dist, build)
        self.assertEqual(result.returncode, 0, result.stderr)
        built = subprocess.run(["cmake", "--build", build, "--target", "names_probe"],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        probe = subprocess.run([os.path.join(build, "names_probe")], capture_output=True,
                               timeout=60)
        self.assertEqual(probe.returncode, 0)

        expected = {"/index.html": 28, "/sub/x.txt": 2, "/linked.txt": 2}
        for i, name in enumerate(names):
            expected["/" + name] = i + 1
        listed = {}
        for line in probe.stdout.decode("utf-8").splitlines():
            size, key = line.split(" ", 1)
            listed[key] = int(size)
        self.assertEqual(listed, expected)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
