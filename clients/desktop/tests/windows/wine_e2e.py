#!/usr/bin/env python3
"""End-to-end tests of the Windows program under Wine.

Run by CTest inside the Windows lane's network namespace (scripts/test-windows), whose
wineserver owns the sockets and the named pipe: the Linux side (urllib, the HTTPS feed) and the
Windows processes meet on 127.0.0.1 there. Pipe clients are Windows processes (pipe_client.exe).
The tests share one pipe name and run one at a time (a CTest resource lock). The update tests
make their certificates, signatures and Windows Installer package on the host with openssl,
minisign and wixl.

Environment: LENSDECK_WINE, LENSDECK_PROGRAM (the .exe), LENSDECK_PIPE_CLIENT,
LENSDECK_UPDATE_HARNESS, LENSDECK_INSTALLER_PROBE, LENSDECK_FEED_SERVER, LENSDECK_WEB_DIST,
WINEPREFIX.
"""

import base64
import glob
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import uuid

EMBEDDED = "tidewarden-lensdeck://embedded"
LIMIT = 30.0  # seconds for anything to happen; Wine starts processes slowly
WINE = os.environ.get("LENSDECK_WINE", "wine")


def windows_path(path):
    """A Linux path as the Windows side sees it, through Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unix_path(path):
    """A path on drive C: (this Wine prefix) or Z: (the root) as the Linux side sees it."""
    drive, _, rest = path.partition(":\\")
    roots = {"C": os.path.join(os.environ["WINEPREFIX"], "drive_c"), "Z": "/"}
    return os.path.join(roots[drive.upper()], *rest.split("\\"))


def wine(*args, **kwargs):
    return subprocess.Popen([WINE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)


class Output:
    """Collects one output stream in the background; waits for a text to appear in it."""

    def __init__(self, stream):
        self.data = b""
        self._changed = threading.Condition()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        while chunk := stream.read1(65536):
            with self._changed:
                self.data += chunk
                self._changed.notify_all()

    def wait_for(self, text, limit=LIMIT):
        deadline = time.monotonic() + limit
        with self._changed:
            while text not in self.data:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{text!r} did not appear in {self.data!r}")
                self._changed.wait(left)


class Program:
    """One start of a Windows executable, its output collected."""

    def __init__(self, exe, *args, env=None):
        self.process = wine(exe, *args, env=env)
        self.out = Output(self.process.stdout)
        self.err = Output(self.process.stderr)

    def wait(self, limit=LIMIT):
        return self.process.wait(limit)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def pipe_client(*args):
    done = subprocess.run([WINE, os.environ["LENSDECK_PIPE_CLIENT"], *args],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT * 2)
    return done


def running_wine_program(name, limit=LIMIT):
    """The process id and argument list of a process of this Wine prefix that runs the program
    `name`, as /proc shows them (Wine resets SystemRoot for every process, so the program that
    the system starts cannot be replaced by a stand-in that records its arguments)."""
    prefix = f"WINEPREFIX={os.environ['WINEPREFIX']}".encode()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().rstrip(b"\0").split(b"\0")
                if not args[0].lower().endswith(b"\\" + name.encode()):
                    continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if prefix not in f.read().split(b"\0"):
                        continue
            except OSError:
                continue  # gone meanwhile
            return int(pid), [arg.decode() for arg in args]
        time.sleep(0.05)
    raise AssertionError(f"no process of {name} appeared")


class EmbeddedStart(unittest.TestCase):
    def setUp(self):
        self.program = Program(os.environ["LENSDECK_PROGRAM"], EMBEDDED)
        self.addCleanup(self.program.stop)
        self.program.out.wait_for(b"listening..\n")

    def port(self):
        greeted = pipe_client("--lines", "1")
        self.assertEqual(greeted.returncode, 0, greeted.stderr)
        self.assertRegex(greeted.stdout, rb"^port:\d+\n$")
        return int(greeted.stdout[5:-1])

    def test_serves_the_start_page_and_an_asset_on_the_announced_port(self):
        port = self.port()
        dist = os.environ["LENSDECK_WEB_DIST"]
        asset = sorted(glob.glob(os.path.join(dist, "assets", "*")))[0]
        for path, file in (("/", "index.html"), ("/assets/" + os.path.basename(asset), asset)):
            with self.subTest(path=path):
                with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=LIMIT) as r:
                    self.assertEqual(r.status, 200)
                    with open(os.path.join(dist, file), "rb") as expected:
                        self.assertEqual(r.read(), expected.read())

    def test_a_later_start_hands_over_its_argument_and_exits_0(self):
        # A non-ASCII argument shows that it comes from the wide command line.
        later = Program(os.environ["LENSDECK_PROGRAM"], "hello-\u00e9")
        self.addCleanup(later.stop)
        self.assertEqual(later.wait(), 0, later.err.data)
        self.program.out.wait_for("lensdeck got message: cli:hello-\u00e9\n".encode())

    def test_clients_that_find_every_instance_busy_wait_and_get_through(self):
        greeted = pipe_client("--connections", "24", "--lines", "1")
        self.assertEqual(greeted.returncode, 0, greeted.stderr)
        lines = greeted.stdout.splitlines()
        self.assertEqual(len(lines), 24)
        self.assertEqual(len(set(lines)), 1, "every client is greeted with the same port")
        if b"waited" not in greeted.stderr:
            self.skipTest("no client found the pipe busy this time; the wait was not reached")

    def test_a_link_that_asks_for_a_window_is_logged_and_the_instance_runs_on(self):
        later = Program(os.environ["LENSDECK_PROGRAM"], "tidewarden-lensdeck://dashboard")
        self.addCleanup(later.stop)
        self.assertEqual(later.wait(), 0, later.err.data)
        self.program.out.wait_for(b"cli:tidewarden-lensdeck://dashboard\n")
        logs = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*",
                                      "AppData", "Local", "dev.tidewarden.lensdeck", "logs",
                                      "Tidewarden LensDeck Desktop.log"))
        self.assertEqual(len(logs), 1, "the log file is in the local application data folder")
        deadline = time.monotonic() + LIMIT
        while True:
            with open(logs[0], "rb") as log:
                text = log.read()
            if b"[ERROR] cannot create the window" in text:
                break
            self.assertLess(time.monotonic(), deadline, text)
            time.sleep(0.2)
        self.assertIn(b"no window backend", text)
        self.assertNotIn(b"\r\n", text)
        self.port()  # still serving


class NormalStart(unittest.TestCase):
    def test_says_there_is_no_window_backend_and_fails(self):
        program = Program(os.environ["LENSDECK_PROGRAM"])
        self.addCleanup(program.stop)
        self.assertNotEqual(program.wait(), 0)
        self.assertIn(b"no window backend", program.err.data)
        self.assertEqual(program.err.data.count(b"\n"), 1, program.err.data)


class UpdateTask(unittest.TestCase):
    """The update task in its harness against a local HTTPS feed signed with a test key."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="lensdeck-wine-update-")
        d = cls.dir
        run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=d)
        # An RSA authority: Wine's crypt32 takes an ECDSA signature whose r or s is shorter than
        # the curve's size (about one in 128) for a bad one.
        run("openssl", "req", "-x509", "-newkey", "rsa:2048",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
            "/CN=lensdeck wine test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        with open(os.path.join(d, "server.ext"), "w") as ext:
            # Schannel under Wine matches DNS names only, not IP addresses.
            ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        run("minisign", "-G", "-W", "-f", "-p", "update.pub", "-s", "update.key")
        with open(os.path.join(d, "update.pub"), "rb") as key:
            cls.pubkey = base64.b64encode(key.read()).decode()
        shutil.copy(os.environ["LENSDECK_INSTALLER_PROBE"], os.path.join(d, "installer.exe"))
        run("minisign", "-S", "-s", "update.key", "-m", "installer.exe", "-x", "installer.sig")
        with open(os.path.join(d, "installer.sig"), "rb") as sig:
            cls.signature = base64.b64encode(sig.read()).decode()
        cls.signatures = {"installer.exe": cls.signature,
                          "package.msi": cls.make_package(run)}
        with open(os.path.join(d, "installer.exe"), "rb") as good:
            tampered = bytearray(good.read())
        tampered[-1] ^= 1
        with open(os.path.join(d, "tampered.exe"), "wb") as bad:
            bad.write(tampered)
        cls.routes = os.path.join(d, "routes.json")
        with open(cls.routes, "w") as r:
            json.dump({}, r)
        cls.feed = subprocess.Popen(
            ["python3", os.environ["LENSDECK_FEED_SERVER"], "server.pem", "server.key",
             cls.routes, "requests.log"], cwd=d, stdout=subprocess.PIPE)
        cls.port = int(cls.feed.stdout.readline())

    @classmethod
    def make_package(cls, run):
        """A Windows Installer package, built with wixl, that puts one file into a folder of
        its own under Program Files; codes and folder are new for every run. Returns the
        package's signature."""
        cls.install_folder = "LensDeck update test " + uuid.uuid4().hex[:8]
        with open(os.path.join(cls.dir, "payload.txt"), "w") as payload:
            payload.write("installed by the update task\n")
        with open(os.path.join(cls.dir, "package.wxs"), "w") as wxs:
            wxs.write(f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{uuid.uuid4()}" Name="{cls.install_folder}" Language="1033" Version="9.0.0"
           Manufacturer="Tidewarden test" UpgradeCode="{uuid.uuid4()}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="{cls.install_folder}">
          <Component Id="Payload" Guid="{uuid.uuid4()}" Win64="yes">
            <File Id="PayloadFile" Name="payload.txt" Source="payload.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
""")
        run("wixl", "-a", "x64", "-o", "package.msi", "package.wxs")
        run("minisign", "-S", "-s", "update.key", "-m", "package.msi", "-x", "package.sig")
        with open(os.path.join(cls.dir, "package.sig"), "rb") as sig:
            return base64.b64encode(sig.read()).decode()

    @classmethod
    def tearDownClass(cls):
        cls.feed.kill()
        cls.feed.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def serve(self, download, signed_as=None):
        release = {"version": "9.0.0", "url": f"https://localhost:{self.port}/download",
                   "signature": self.signatures[signed_as or download]}
        with open(os.path.join(self.dir, "release.json"), "w") as f:
            json.dump(release, f)
        with open(self.routes, "w") as r:
            json.dump({"/windows/x86_64/1.1.3": {"status": 200, "body_file":
                                                 os.path.join(self.dir, "release.json")},
                       "/download": {"status": 200, "body_file":
                                     os.path.join(self.dir, download)}}, r)

    def run_task(self, *args, temp=None):
        config = {"endpoints": [
            f"https://localhost:{self.port}/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}"],
                  "pubkey": self.pubkey}
        env = dict(os.environ, LENSDECK_TEST_UPDATER_CONFIG=json.dumps(config),
                   SSL_CERT_FILE=windows_path(os.path.join(self.dir, "ca.pem")),
                   LENSDECK_PROBE_RECORD=windows_path(os.path.join(self.dir, "started.txt")))
        if temp:
            env["LENSDECK_TEST_TMP"] = windows_path(temp)
        harness = Program(os.environ["LENSDECK_UPDATE_HARNESS"], *args, env=env)
        self.addCleanup(harness.stop)
        return harness, harness.wait()

    def test_a_tampered_download_is_refused(self):
        self.serve("tampered.exe", signed_as="installer.exe")
        harness, status = self.run_task()
        self.assertEqual(status, 3, harness.err.data)
        self.assertEqual(harness.out.data, b"")
        self.assertEqual(harness.err.data,
                         b"failed to apply update: The signature verification failed\n")

    def test_a_verified_installer_is_started_and_the_program_ends_with_0(self):
        self.serve("installer.exe")
        record = os.path.join(self.dir, "started.txt")
        harness, status = self.run_task("one", "two words")
        self.assertEqual(status, 0, harness.err.data)
        self.assertEqual(harness.out.data, b"lensdeck update installed\n")
        deadline = time.monotonic() + LIMIT
        while not os.path.exists(record):
            self.assertLess(time.monotonic(), deadline, "the installer was not started")
            time.sleep(0.2)
        time.sleep(0.5)
        with open(record, "rb") as f:
            started = json.loads(f.read().decode())
        self.assertTrue(started[0].lower().endswith(".exe"), started)
        self.assertEqual(started[1:], ["/P", "/R", "/UPDATE", "/ARGS", "one", "two words"])

    def test_a_verified_package_is_installed_by_msiexec_and_the_program_ends_with_0(self):
        self.serve("package.msi")
        self.addCleanup(self.uninstall_package)
        # A blank in the package's path, as in many a user's folder.
        temp = os.path.join(self.dir, "temp folder")
        os.mkdir(temp)
        harness, status = self.run_task("one", "two words", temp=temp)
        self.assertEqual(status, 0, harness.err.data)
        self.assertEqual(harness.out.data, b"lensdeck update installed\n")
        pid, started = running_wine_program("msiexec.exe")
        self.assertEqual(started[0].lower(), "c:\\windows\\system32\\msiexec.exe")
        self.assertEqual(started[1], "/i")
        self.assertEqual(os.path.dirname(unix_path(started[2])), temp)
        with open(unix_path(started[2]), "rb") as written, \
                open(os.path.join(self.dir, "package.msi"), "rb") as served:
            self.assertEqual(written.read(), served.read(), "the downloaded package is installed")
        # /proc shows the command line split by the C runtime's rules, where "" inside quotes
        # is one quote. The line held LAUNCHAPPARGS="one ""two words""", which msiexec reads by
        # the same rule: the installed program is to get `one "two words"`, its own arguments.
        self.assertEqual(started[3:], ["/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                                       'LAUNCHAPPARGS=one "two words"'])
        deadline = time.monotonic() + LIMIT
        while os.path.exists(f"/proc/{pid}"):
            self.assertLess(time.monotonic(), deadline, "msiexec did not finish")
            time.sleep(0.1)
        self.assertTrue(os.path.exists(os.path.join(
            os.environ["WINEPREFIX"], "drive_c", "Program Files", self.install_folder,
            "payload.txt")), "the package was installed")

    def uninstall_package(self):
        """Leaves the prefix as it was: the package's own uninstall, quiet."""
        package = windows_path(os.path.join(self.dir, "package.msi"))
        subprocess.run([WINE, "msiexec", "/x", package, "/qn"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=LIMIT)

if __name__ == "__main__":
    unittest.main()
