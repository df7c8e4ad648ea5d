#!/usr/bin/python3
"""The module command path of lmd-triductor beside a bare process.

Runs inside tests/sandbox/run (./scripts/bench starts it there). The daemon
runs on the simulated bus and the bare server (bench/bare-echo-process: a
blocking zmq_recv/zmq_send echo) beside it, each a process of its own; the
load client (bench/command-load-client) sends command 16 back to back from
one and from four clients. Rounds of the two alternate; the medians of five
rounds of p50, p99 and commands a second are printed with their ratios to
the bare echo.

Usage: command-load.py <build directory>
"""

import os
import statistics
import subprocess
import sys

from daemon_rig import Rig, stop

ROUNDS = 5
COMMANDS = 5000


def load(build, endpoint, clients):
    out = subprocess.run([os.path.join(build, "bench", "command-load-client"), endpoint, str(clients),
                          str(COMMANDS // clients)], check=True, capture_output=True, text=True, timeout=120)
    return [float(v) for v in out.stdout.split()]


def main(argv):
    build = os.path.abspath(argv[1])
    with Rig(build, "lmd-triductor") as rig:
        bare_endpoint = "ipc://%s/bare.ipc" % rig.work
        bare = subprocess.Popen([os.path.join(build, "bench", "bare-echo-process"), bare_endpoint])
        try:
            print("%-9s %-10s %10s %10s %7s" % ("clients", "figure", "daemon", "bare", "ratio"))
            for clients in (1, 4):
                daemon_rounds, bare_rounds = [], []
                for _ in range(ROUNDS):
                    daemon_rounds.append(load(build, rig.endpoint, clients))
                    bare_rounds.append(load(build, bare_endpoint, clients))
                for i, figure in enumerate(("p50 us", "p99 us", "per s")):
                    ours = statistics.median(r[i] for r in daemon_rounds)
                    theirs = statistics.median(r[i] for r in bare_rounds)
                    print("%-9d %-10s %10.1f %10.1f %7.3f" % (clients, figure, ours, theirs, ours / theirs))
        finally:
            stop(bare)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
