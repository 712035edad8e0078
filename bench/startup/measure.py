"""Measures the start-up of the shell's fixture build and of the bare webview program, runs
interleaved, on one Xvfb; see bench/startup/run. Every wait is bounded."""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import harness

TIME_TARGET = 1.15   # shell / bare, exec to load
RSS_TARGET_MB = 15   # shell - bare, MB (10^6 bytes)


def base_env(display, home):
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_RUNTIME_DIR": home,
        "NO_AT_BRIDGE": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        **display.env(),
    }


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no VmRSS for {pid}")


def run_shell(binary, display, reports, tools):
    """Seconds from exec to the page's first report, and VmRSS in bytes at that moment."""
    home = tempfile.mkdtemp(prefix="lensdeck-bench-")
    reports.reset()
    start = time.monotonic()
    process = subprocess.Popen([binary], env=base_env(display, home), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        reports.next("href", timeout=30)
        elapsed = time.monotonic() - start
        rss = rss_bytes(process.pid)
        [window] = harness.find_windows(display)
        harness.close_window(display, window, tools)
        process.wait(15)
        return elapsed, rss
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        shutil.rmtree(home, ignore_errors=True)


def run_bare_on_dist(binary, dist, display, reports):
    """Seconds from exec to the same fixture page's first report, served by the bare program
    from its folder, and VmRSS in bytes at that moment: the same signal as the shell's."""
    home = tempfile.mkdtemp(prefix="lensdeck-bench-")
    reports.reset()
    start = time.monotonic()
    process = subprocess.Popen([binary, "--dist", dist], env=base_env(display, home),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        reports.next("href", timeout=30)
        return time.monotonic() - start, rss_bytes(process.pid)
    finally:
        process.kill()
        process.wait()
        shutil.rmtree(home, ignore_errors=True)


def run_bare(binary, display):
    """Seconds from exec to the program's load line, and the VmRSS in bytes that it prints for
    itself at that moment."""
    home = tempfile.mkdtemp(prefix="lensdeck-bench-")
    start = time.monotonic()
    process = subprocess.Popen([binary], env=base_env(display, home), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        elapsed = None
        rss = None
        deadline = start + 30
        for line in process.stdout:
            if elapsed is None:
                elapsed = time.monotonic() - start
            if line.strip().startswith("RSS of this process"):
                rss = float(line.split()[-2]) * 1024 * 1024
                break
            if time.monotonic() > deadline:
                break
        process.wait(15)
        if elapsed is None or rss is None:
            raise RuntimeError("the bare program printed no load figures")
        return elapsed, rss
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--dist", help="the fixture page's folder: time the bare program by "
                        "the page's report, as the shell is timed")
    args = parser.parse_args()

    display = harness.Display()
    reports = harness.ReportServer()
    try:
        # One of each first, unmeasured: the page cache then holds both programs and WebKit.
        run_shell(args.shell, display, reports, args.tools)
        def bare_once():
            if args.dist:
                return run_bare_on_dist(args.bare, args.dist, display, reports)
            return run_bare(args.bare, display)

        bare_once()
        shell, bare = [], []
        for i in range(args.runs):
            # Alternating which goes first, so that neither always follows the other.
            order = [("shell", shell), ("bare", bare)]
            for name, figures in order if i % 2 == 0 else reversed(order):
                if name == "shell":
                    figures.append(run_shell(args.shell, display, reports, args.tools))
                else:
                    figures.append(bare_once())
                time.sleep(0.3)  # lets the helper processes of the last run go
    finally:
        reports.close()
        display.close()

    shell_time = statistics.median(t for t, _ in shell)
    bare_time = statistics.median(t for t, _ in bare)
    shell_rss = statistics.median(r for _, r in shell)
    bare_rss = statistics.median(r for _, r in bare)
    ratio = shell_time / bare_time
    # Under a load that drifts during the run, the ratio within each interleaved pair is the
    # steadier figure; both are printed, the target is judged on the pairs.
    paired = statistics.median(s / b for (s, _), (b, _) in zip(shell, bare))
    extra_mb = (shell_rss - bare_rss) / 1e6
    load = " ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"start-up, medians of {args.runs} runs each, interleaved, one Xvfb; load average {load}")
    print(f"  exec to load    shell {shell_time * 1000:7.1f} ms   bare {bare_time * 1000:7.1f} ms"
          f"   ratio of medians {ratio:.3f}, median of paired ratios {paired:.3f};"
          f" target <= {TIME_TARGET}: {'met' if paired <= TIME_TARGET else 'MISSED'}")
    print(f"  VmRSS at load   shell {shell_rss / 1e6:7.1f} MB   bare {bare_rss / 1e6:7.1f} MB"
          f"   +{extra_mb:.1f} MB; target <= +{RSS_TARGET_MB} MB: "
          f"{'met' if extra_mb <= RSS_TARGET_MB else 'MISSED'}")
    print("  runs, ms / MB:  shell " +
          " ".join(f"{t * 1000:.0f}/{r / 1e6:.0f}" for t, r in shell) +
          "   bare " + " ".join(f"{t * 1000:.0f}/{r / 1e6:.0f}" for t, r in bare))


if __name__ == "__main__":
    main()
