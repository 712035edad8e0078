"""The measurements of bench/updater/run; see there. Every process started here is waited for
or stopped by its own id."""

import argparse
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

# Records when it started (system clock, nanoseconds), which the probe's "check at" line
# is compared with.
INSTALLER = b'#!/bin/sh\ndate +%s%N > "$0.started.tmp" && mv "$0.started.tmp" "$0.started"\nexit 0\n'


def tool(*argv, **kwargs):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)


def make_pki(folder):
    ca_key, ca = f"{folder}/ca.key", f"{folder}/ca.pem"
    key, csr, cert, ext = (f"{folder}/server.{n}" for n in ("key", "csr", "pem", "ext"))
    with open(ext, "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    tool("openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2",
         "-subj", "/CN=lensdeck updater bench CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    tool("openssl", "req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    tool("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def make_release(folder, mib):
    """A zip archive of one "setup.exe" of `mib` MiB, signed (prehashed) with a new key."""
    archive = f"{folder}/release.zip"
    padding = mib * 1024 * 1024 - len(INSTALLER)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open("setup.exe", "w", force_zip64=True) as entry:
            entry.write(INSTALLER)
            left = padding
            while left > 0:
                piece = min(left, 1 << 20)
                entry.write(os.urandom(piece))
                left -= piece
    tool("minisign", "-G", "-W", "-f", "-p", f"{folder}/update.pub", "-s", f"{folder}/update.key")
    tool("minisign", "-S", "-s", f"{folder}/update.key", "-m", archive,
         "-x", f"{archive}.minisig", "-t", "bench")
    return archive


def b64_file(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode("ascii")


def timed(argv, env=None):
    """Runs argv to its end; returns (seconds, peak RSS in KiB, exit status, output)."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    output = child.stdout.read().decode(errors="replace")
    child.stdout.close()
    return elapsed, usage.ru_maxrss, child.returncode, output


def loadavg():
    with open("/proc/loadavg", encoding="ascii") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--feed-server", required=True)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--mib", type=int, default=100)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="lensdeck-updater-bench.")
    feed = None
    try:
        ca, cert, key = make_pki(work)
        archive = make_release(work, args.mib)
        routes = f"{work}/routes.json"
        feed = subprocess.Popen(
            [sys.executable, args.feed_server, cert, key, routes, f"{work}/requests.jsonl"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        with open(routes, "w", encoding="utf-8") as f:
            json.dump({}, f)
        port = int(feed.stdout.readline())
        base = f"https://127.0.0.1:{port}"
        record = f"{work}/feed.json"
        with open(record, "w", encoding="utf-8") as f:
            json.dump({"version": "1.2.0", "url": f"{base}/release.zip",
                       "signature": b64_file(f"{archive}.minisig")}, f)
        with open(routes, "w", encoding="utf-8") as f:
            json.dump({"/feed": {"status": 200, "body_file": record},
                       "/none": {"status": 204},
                       "/release.zip": {"status": 200, "body_file": archive}}, f)
        pubkey = b64_file(f"{work}/update.pub")
        env = dict(os.environ, SSL_CERT_FILE=ca, LENSDECK_PROBE_CLOCK="1")
        env.pop("SYSTEMROOT", None)

        def probe(endpoint, folder):
            os.makedirs(folder)
            return timed([args.probe, f"{base}{endpoint}", pubkey], dict(env, TMPDIR=folder))

        def reference(folder):
            os.makedirs(folder)
            download = f"{folder}/release.zip"
            start = time.perf_counter()
            tool("curl", "-sS", "--fail", "--cacert", ca, "-o", download, f"{base}/release.zip")
            tool("minisign", "-Vm", download, "-x", f"{archive}.minisig",
                 "-p", f"{work}/update.pub", "-q")
            tool("unzip", "-q", download, "-d", f"{folder}/out")
            return time.perf_counter() - start

        def started_at(folder):
            """When the installer under `folder` started (ns), or None."""
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                for place, _, files in os.walk(folder):
                    if "setup.exe.started" in files:
                        with open(f"{place}/setup.exe.started", encoding="ascii") as f:
                            return int(f.read())
                time.sleep(0.02)
            return None

        def check_at(output):
            for line in output.splitlines():
                if line.startswith("check at "):
                    return int(line[len("check at "):])
            return None

        print(f"load average before: {loadavg()}  ({os.cpu_count()} cpus)")
        print(f"release: {os.path.getsize(archive) / 2**20:.1f} MiB zip, "
              f"{args.runs} pairs after one warm-up")
        ratios, inside_ratios, inside_s = [], [], []
        extra_mib, update_s, reference_s, update_rss, idle_rss = [], [], [], [], []
        for run in range(args.runs + 1):
            folder = f"{work}/run-{run}"
            seconds = {}
            order = ["update", "reference", "idle"] if run % 2 else ["reference", "update", "idle"]
            for what in order:
                if what == "update":
                    elapsed, rss_update, status, out = probe("/feed", f"{folder}/update")
                    begun, started = check_at(out), started_at(f"{folder}/update")
                    if status != 0 or begun is None or started is None:
                        raise SystemExit(f"the update failed (status {status}): {out}")
                    seconds["update"] = elapsed
                    seconds["inside"] = (started - begun) / 1e9
                elif what == "idle":
                    _, rss_idle, status, out = probe("/none", f"{folder}/idle")
                    if status != 2:
                        raise SystemExit(f"the probe without update: status {status}: {out}")
                else:
                    seconds["reference"] = reference(f"{folder}/reference")
            shutil.rmtree(folder)
            if run == 0:
                continue
            ratios.append(seconds["update"] / seconds["reference"])
            inside_ratios.append(seconds["inside"] / seconds["reference"])
            inside_s.append(seconds["inside"])
            extra_mib.append((rss_update - rss_idle) / 1024)
            update_s.append(seconds["update"])
            reference_s.append(seconds["reference"])
            update_rss.append(rss_update / 1024)
            idle_rss.append(rss_idle / 1024)

        med = statistics.median
        print(f"curl -o + minisign -Vm + unzip:  median {med(reference_s):.3f} s")
        print(f"update, check to installer start: median {med(inside_s):.3f} s")
        print(f"update, probe's exec to exit:    median {med(update_s):.3f} s")
        print(f"ratio, check to installer start: {med(inside_ratios):.2f} x   "
              f"(min {min(inside_ratios):.2f}, max {max(inside_ratios):.2f}; target <= 1.10 x)")
        print(f"ratio, probe's exec to exit:     {med(ratios):.2f} x   "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f}; includes the probe's start-up)")
        print(f"peak RSS with update:            median {med(update_rss):.1f} MiB")
        print(f"peak RSS without update:         median {med(idle_rss):.1f} MiB")
        print(f"peak RSS over no update:         +{med(extra_mib):.1f} MiB   "
              f"(min +{min(extra_mib):.1f}, max +{max(extra_mib):.1f}; target <= +115 MiB)")
        print(f"load average after: {loadavg()}")
    finally:
        if feed is not None:
            feed.terminate()
            feed.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
