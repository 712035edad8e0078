"""Measures the start-up of the shipped program against a bare GTK + WebKitGTK program, and a
later start against a program that returns at once; runs interleaved, on one Xvfb; see
bench/startup/run. Every wait is bounded."""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request

import harness

TIME_TARGET = 1.03   # shell / bare, exec to the start page's load finished
LATER_TARGET = 1.0   # later start / a program that returns at once, exec to exit
NO_SANDBOX = {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}


def base_env(display, home):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_RUNTIME_DIR": home,
        "NO_AT_BRIDGE": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "DBUS_SESSION_BUS_ADDRESS": harness.NO_SESSION_BUS,  # as in the tests, see harness
    }
    if display:
        env.update(display.env())
    return env


def process_tree(pid):
    tree = [pid]
    for p in tree:
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    tree.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return tree


def memory(pid):
    """RSS and PSS in bytes, summed over `pid` and every process below it."""
    rss = pss = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1]) * 1024
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1]) * 1024
        except (FileNotFoundError, ProcessLookupError):
            pass
    return rss, pss


def end(process):
    tree = process_tree(process.pid)
    for p in reversed(tree):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


def timed_load(argv, display, probe, extra_env=None):
    """Seconds from exec to the first load finished (the probe's note), and memory then."""
    home = tempfile.mkdtemp(prefix="lensdeck-bench-")
    note = os.path.join(home, "loaded")
    env = {**base_env(display, home), "LD_PRELOAD": probe, "LENSDECK_LOAD_PROBE": note,
           **(extra_env or {})}
    start = time.monotonic_ns()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def loaded():
            try:
                with open(note) as f:
                    text = f.read()
                return int(text) if text.endswith("\n") else None
            except FileNotFoundError:
                return None
        at = harness.wait_until(loaded, timeout=30, interval=0.005, what="the load")
        return (at - start) / 1e9, memory(process.pid)
    finally:
        end(process)
        shutil.rmtree(home, ignore_errors=True)


def timed_run(argv, env):
    start = time.monotonic_ns()
    code = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=30).returncode
    if code != 0:
        raise RuntimeError(f"{argv} ended with {code}")
    return (time.monotonic_ns() - start) / 1e9


def shipped_policy(shell, folder):
    """The policy header of the shipped start page, as the embedded server sends it."""
    home = tempfile.mkdtemp(prefix="lensdeck-bench-")
    out = os.path.join(home, "out")
    with open(out, "wb") as sink:
        process = subprocess.Popen([shell, "tidewarden-lensdeck://embedded"],
                                   env=base_env(None, home), stdout=sink,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        def port():
            with open(out) as f:
                m = re.search(r"port:(\d+)", f.read())
            return m and int(m.group(1))
        with urllib.request.urlopen(f"http://127.0.0.1:{harness.wait_until(port)}/",
                                    timeout=10) as answer:
            policy = answer.headers["Content-Security-Policy"]
    finally:
        end(process)
        shutil.rmtree(home, ignore_errors=True)
    path = os.path.join(folder, "policy.txt")
    with open(path, "w") as f:
        f.write(policy)
    return path, len(policy)


def median_ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True, help="the shipped program")
    parser.add_argument("--bare", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--floor", required=True, help="a program that returns at once")
    parser.add_argument("--dist", required=True, help="the shipped distribution folder")
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="lensdeck-bench-")
    display = harness.Display()
    try:
        policy, policy_length = shipped_policy(args.shell, scratch)
        bare = [args.bare, "--dist", args.dist, "--csp", policy]
        kinds = {
            "shell": lambda: timed_load([args.shell], display, args.probe),
            "bare": lambda: timed_load(bare + ["--sandbox"], display, args.probe),
            "shell, no sandbox": lambda: timed_load([args.shell], display, args.probe,
                                                    NO_SANDBOX),
            "bare, no sandbox": lambda: timed_load(bare, display, args.probe),
        }
        figures = {name: [] for name in kinds}
        for run in kinds.values():  # once each, unmeasured: the page cache holds everything
            run()
        names = list(kinds)
        for i in range(args.runs):
            # A rotating order, so that none always follows another.
            for name in names[i % len(names):] + names[:i % len(names)]:
                figures[name].append(kinds[name]())
                time.sleep(0.3)  # lets the helper processes of the last run go

        # Later starts: the running instance is an embedded start; each later start forwards a
        # route, as a deep link of the system would.
        home = tempfile.mkdtemp(prefix="lensdeck-bench-")
        running = subprocess.Popen([args.shell, "tidewarden-lensdeck://embedded"],
                                   env=base_env(display, home), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        later, floor = [], []
        try:
            time.sleep(1.0)
            env = base_env(display, home)
            link = "tidewarden-lensdeck://dash/127.0.0.1/3000"
            timed_run([args.shell, link], env)
            timed_run([args.floor], env)
            for i in range(args.runs * 2):
                pair = [(later, [args.shell, link]), (floor, [args.floor])]
                for into, argv in pair if i % 2 == 0 else reversed(pair):
                    into.append(timed_run(argv, env))
                time.sleep(0.2)
        finally:
            end(running)
            shutil.rmtree(home, ignore_errors=True)
    finally:
        display.close()
        shutil.rmtree(scratch, ignore_errors=True)

    load = " ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"start-up of the shipped start page, {args.runs} runs of each, rotating order, one "
          f"Xvfb; load average {load}")
    print(f"  the bare program sends the shipped policy header ({policy_length} characters)")
    print("  exec to load finished, median ms; memory at load over the whole process tree, "
          "median MB")
    for name, runs in figures.items():
        t = statistics.median(r[0] for r in runs)
        rss = statistics.median(r[1][0] for r in runs) / 1e6
        pss = statistics.median(r[1][1] for r in runs) / 1e6
        print(f"    {name:18} {t * 1000:7.1f} ms   RSS {rss:6.1f} MB   PSS {pss:6.1f} MB   "
              f"runs {' '.join(f'{r[0] * 1000:.0f}' for r in runs)}")

    def times(name):
        return [r[0] for r in figures[name]]

    paired = median_ratio(times("shell"), times("bare"))
    print(f"  shell / bare, sandboxed, median of paired ratios {paired:.3f}; target <= "
          f"{TIME_TARGET}: {'met' if paired <= TIME_TARGET else 'MISSED'}")
    print(f"  shell / bare, no sandbox, median of paired ratios "
          f"{median_ratio(times('shell, no sandbox'), times('bare, no sandbox')):.3f}")
    print(f"  sandbox cost: shell {median_ratio(times('shell'), times('shell, no sandbox')):.3f}"
          f" x, bare {median_ratio(times('bare'), times('bare, no sandbox')):.3f} x")
    ratio = median_ratio(later, floor)
    print(f"later start, exec to exit, {len(later)} pairs: shell "
          f"{statistics.median(later) * 1000:.1f} ms, returning at once "
          f"{statistics.median(floor) * 1000:.1f} ms; median of paired ratios {ratio:.3f}; "
          f"target <= {LATER_TARGET}: {'met' if ratio <= LATER_TARGET else 'MISSED'}")


if __name__ == "__main__":
    main()
