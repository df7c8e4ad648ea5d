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
import time

from daemon_rig import DAEMONS, Rig, stop

ROUNDS = 5
IDLE_SECONDS = 3


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def one_round(build, name):
    with Rig(build, name) as rig:
        bare = subprocess.Popen([os.path.join(build, "bench", "idle-bare-process"), "ipc://%s/bare" % rig.work])
        try:
            time.sleep(IDLE_SECONDS)
            return vm_rss_kb(rig.daemon.pid), vm_rss_kb(bare.pid)
        finally:
            stop(bare)


def main(argv):
    build = os.path.abspath(argv[1])
    figures = {name: ([], []) for name in DAEMONS}
    for _ in range(ROUNDS):
        for name in DAEMONS:
            daemon, bare = one_round(build, name)
            figures[name][0].append(daemon)
            figures[name][1].append(bare)
    print("%-14s %12s %12s %7s" % ("idle RSS", "daemon kB", "bare kB", "ratio"))
    for name in DAEMONS:
        daemon = statistics.median(figures[name][0])
        bare = statistics.median(figures[name][1])
        print("%-14s %12d %12d %7.3f" % (name, daemon, bare, daemon / bare))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
