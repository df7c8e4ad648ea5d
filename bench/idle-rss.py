#!/usr/bin/python3
"""Idle resident memory of the two daemons beside a bare process.

Runs inside tests/sandbox/run (./scripts/bench starts it there). Each round
starts the simulated bus, one daemon on it and, beside it, the bare process
(bench/idle-bare-process: one ZeroMQ context, two polling threads); once the
daemon has registered and both have idled a few seconds, it reads VmRSS of
each. Rounds alternate between the daemons; the medians of five rounds and
their ratios are printed.

Usage: idle-rss.py <build directory>
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
import bus  # noqa: E402

PROGRAMS = [("lmd-triductor", "vdsl"), ("lmd-aztech", "9")]
ROUNDS = 5
IDLE_SECONDS = 3


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


def one_round(build, name, options):
    work = tempfile.mkdtemp(prefix="kv-idle.")
    base = "ipc://%s/ornEndpoint" % work
    ready = os.path.join(work, "ready")
    fake = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "fakes", "bus.py"),
                             "--base", base, "--ready", ready])
    daemon = bare = None
    try:
        if not wait_until(lambda: os.path.exists(ready), 10):
            raise RuntimeError("the simulated bus did not start")
        control = bus.Control(base)
        daemon = subprocess.Popen([name, "-e", base, "-m", options],
                                  executable=os.path.join(build, name, name), stdout=subprocess.DEVNULL)
        bare = subprocess.Popen([os.path.join(build, "bench", "idle-bare-process"), "ipc://%s/bare" % work])
        registered = wait_until(lambda: [r for r in control.call(cmd="records")["records"]
                                         if r.get("destination") == "ServiceManager"], 10)
        if not registered:
            raise RuntimeError("%s did not register" % name)
        time.sleep(IDLE_SECONDS)
        return vm_rss_kb(daemon.pid), vm_rss_kb(bare.pid)
    finally:
        for process in (daemon, bare):
            if process:
                stop(process)
        try:
            bus.Control(base, timeout_ms=1000).call(cmd="stop")
            fake.wait(timeout=5)
        except Exception:
            stop(fake)


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(ROOT, "build"))
    figures = {name: ([], []) for name, _ in PROGRAMS}
    for _ in range(ROUNDS):
        for name, options in PROGRAMS:
            daemon, bare = one_round(build, name, options)
            figures[name][0].append(daemon)
            figures[name][1].append(bare)
    print("%-14s %12s %12s %7s" % ("idle RSS", "daemon kB", "bare kB", "ratio"))
    for name, _ in PROGRAMS:
        daemon = statistics.median(figures[name][0])
        bare = statistics.median(figures[name][1])
        print("%-14s %12d %12d %7.3f" % (name, daemon, bare, daemon / bare))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
