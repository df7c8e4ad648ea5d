"""A daemon on the simulated bus, for the benchmark scripts run inside
tests/sandbox/run: the bus, the daemon, and a wait for its registration."""

import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
import bus  # noqa: E402

# Each daemon's -m value and module command endpoint.
DAEMONS = {
    "lmd-triductor": ("vdsl", "ipc:///var/run/triductor.ipc"),
    "lmd-aztech": ("9", "ipc:///var/run/aztech.ipc"),
}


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


class Rig:
    """Starts the simulated bus and `name` from `build` on it; a context
    manager that stops both."""

    def __init__(self, build, name):
        self.work = tempfile.mkdtemp(prefix="kv-bench.")
        self.base = "ipc://%s/ornEndpoint" % self.work
        self.name = name
        self.endpoint = DAEMONS[name][1]
        ready = os.path.join(self.work, "ready")
        self.fake = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "fakes", "bus.py"),
                                      "--base", self.base, "--ready", ready])
        self.daemon = None
        if not wait_until(lambda: os.path.exists(ready), 10):
            self.close()
            raise RuntimeError("the simulated bus did not start")
        control = bus.Control(self.base)
        self.daemon = subprocess.Popen([name, "-e", self.base, "-m", DAEMONS[name][0]],
                                       executable=os.path.join(build, name, name), stdout=subprocess.DEVNULL)
        if not wait_until(lambda: [r for r in control.call(cmd="records")["records"]
                                   if r.get("destination") == "ServiceManager"], 10):
            self.close()
            raise RuntimeError("%s did not register" % name)

    def close(self):
        if self.daemon:
            stop(self.daemon)
        try:
            bus.Control(self.base, timeout_ms=1000).call(cmd="stop")
            self.fake.wait(timeout=5)
        except Exception:
            stop(self.fake)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
