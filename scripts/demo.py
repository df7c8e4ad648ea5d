#!/usr/bin/python3
"""One module-service program on the simulated router bus, for ./scripts/demo.

Runs inside tests/sandbox/run: starts the simulated bus (tests/fakes/bus.py)
on a private endpoint base, starts the program on it, waits for its
registration with the simulated service manager, sends it a few bus
requests, then a few module commands on the program's own command endpoint,
and shows the program's log lines and its replies. For lmd-aztech it also
sets up the point-to-point link to the simulated module
(tests/fakes/aztech_module.py, in a network namespace of its own, serving
"BSP" on the bus), powers the module up with module command 0, shows the
link and the module's view, and powers it down with command 1.
"""

import argparse
import json
import os
import socket as sock
import subprocess
import sys
import tempfile
import threading
import time

import msgpack
import zmq

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
import bus  # noqa: E402

PRINT_LOCK = threading.Lock()
TESTER = "Tester"

# Each program's module command endpoint and the commands the demo sends
# there: the command number, its arguments and what it does.
MODULE_COMMANDS = {
    "lmd-triductor": ("ipc:///var/run/triductor.ipc", [
        (16, [], "physical-layer status"),
        (19, [], "module status"),
        (22, [], "firmware mode"),
        (21, [2], "set firmware mode 2 (ADSL only)"),
        (22, [], "firmware mode"),
    ]),
    "lmd-aztech": ("ipc:///var/run/aztech.ipc", [
        (16, [], "physical-layer status"),
        (19, [], "module status"),
        (22, [], "command 22 of the Aztech driver"),
    ]),
}


def say(text):
    with PRINT_LOCK:
        print(text, flush=True)


def show_log(stream, name):
    for raw in iter(stream.readline, b""):
        say("  %s | %s" % (name, raw.decode("latin-1").rstrip("\n")))


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return None


def records(control, destination):
    return [r for r in control.call(cmd="records")["records"] if r.get("destination") == destination]


def ask(control, name, correlator, elements):
    """Sends elements from the tester and shows the answer, if one comes."""
    kind = "request" if correlator else "one-way"
    say("%-8s %s -> %s #%d: %s" % (kind, TESTER, name, correlator, elements))
    control.call(cmd="send", source=TESTER, destination=name, correlator=correlator, replyof=0, elements=elements)
    if correlator == 0:
        time.sleep(0.5)
        answers = [r for r in records(control, TESTER) if r["replyof"] == 0]
        say("         (no reply)" if not answers else "         unexpected: %s" % answers)
        return
    answer = wait_until(lambda: [r for r in records(control, TESTER) if r["replyof"] == correlator], 5)
    if answer:
        say("reply    %s -> %s re #%d: %s" % (answer[0]["source"], TESTER, correlator, answer[0]["elements"]))
    else:
        say("         (no reply within 5 s)")
    time.sleep(0.1)


def module_commands(name):
    """Sends the program's module commands on its command endpoint and shows
    each request and its reply, raw and decoded."""
    if name not in MODULE_COMMANDS:
        return
    endpoint, commands = MODULE_COMMANDS[name]
    context = zmq.Context.instance()
    client = context.socket(zmq.REQ)
    client.setsockopt(zmq.LINGER, 0)
    client.setsockopt(zmq.RCVTIMEO, 5000)
    client.setsockopt(zmq.SNDTIMEO, 5000)
    # An unanswered request must not block the ones after it.
    client.setsockopt(zmq.REQ_RELAXED, 1)
    client.setsockopt(zmq.REQ_CORRELATE, 1)
    client.connect(endpoint)
    say("module   commands on %s" % endpoint)
    try:
        for number, arguments, what in commands:
            request = b"".join(msgpack.packb(v) for v in [number] + arguments)
            say("command  %s: %s [%s]" % (what, [number] + arguments, request.hex(" ")))
            try:
                client.send(request)
                reply = client.recv()
            except zmq.Again:
                say("         (no reply within 5 s)")
                continue
            try:
                unpacker = msgpack.Unpacker(raw=False)
                unpacker.feed(reply)
                decoded = list(unpacker)
            except Exception as error:  # the reply is shown raw whatever it holds
                decoded = "not msgpack: %s" % error
            say("reply    %s [%s]" % (decoded, reply.hex(" ")))
            time.sleep(0.1)
    finally:
        client.close()


MODULE_NAMESPACE = "azmod"
MONITOR_LOG = "/tmp/monitor-log"
MODULE_MAC = "02:4b:56:41:5a:02"


def start_aztech_module(control, base, work):
    """The module side of the link: eth1's peer in the module namespace, the
    ip wrapper first on PATH, and the simulated module serving "BSP"."""
    def run(*words):
        subprocess.run(list(words), check=True)
    run("ip", "netns", "add", MODULE_NAMESPACE)
    run("ip", "link", "set", "eth1-peer", "netns", MODULE_NAMESPACE)
    run("ip", "-n", MODULE_NAMESPACE, "link", "set", "lo", "up")
    run("ip", "-n", MODULE_NAMESPACE, "link", "set", "eth1-peer", "address", MODULE_MAC, "up")
    os.environ["PATH"] = os.path.join(ROOT, "tests", "fakes", "bin") + ":" + os.environ["PATH"]
    os.environ["KV_FAKE_VLAN_PEER_NETNS"] = MODULE_NAMESPACE
    os.environ["KV_FAKE_WAKE_LOG"] = os.path.join(work, "wake.log")
    control.call(cmd="remove", service="BSP")
    endpoint = "ipc://%s/module.ipc" % work
    module = subprocess.Popen(["ip", "netns", "exec", MODULE_NAMESPACE, sys.executable,
                               os.path.join(ROOT, "tests", "fakes", "aztech_module.py"),
                               "--bus", base, "--control", endpoint, "--link", "--lifetime", "300"])
    wait_until(lambda: os.path.exists(os.path.join(work, "module.ipc")), 10)
    return module, endpoint


def module_ask(endpoint, request):
    socket = zmq.Context.instance().socket(zmq.REQ)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVTIMEO, 5000)
    socket.connect(endpoint)
    try:
        socket.send(json.dumps(request).encode())
        return json.loads(socket.recv())
    finally:
        socket.close()


def module_command(client, number):
    client.send(msgpack.packb(number))
    unpacker = msgpack.Unpacker(raw=False)
    unpacker.feed(client.recv())
    return list(unpacker)


def aztech_power_cycle(endpoint, module_endpoint):
    """Module command 0, the link it set up and the module's view, then
    module command 1."""
    client = zmq.Context.instance().socket(zmq.REQ)
    client.setsockopt(zmq.LINGER, 0)
    client.setsockopt(zmq.RCVTIMEO, 20000)
    client.connect(endpoint)
    # The sequencers log to the monitor log; debug on shows their steps.
    monitor = sock.socket(sock.AF_UNIX, sock.SOCK_DGRAM)
    if os.path.exists(MONITOR_LOG):
        os.unlink(MONITOR_LOG)
    monitor.bind(MONITOR_LOG)
    monitor.setblocking(False)

    def show_monitor():
        while True:
            try:
                say("  monitor | %s" % monitor.recv(256).decode("latin-1").rstrip("\n"))
            except BlockingIOError:
                return
    try:
        client.send(msgpack.packb(3) + msgpack.packb(True))
        client.recv()
        for number, what, done in ((0, "power up", [True, 2, "Mode not configured"]),
                                   (1, "power down", [True, 0, ""])):
            say("command  %s: [%d] -> %s" % (what, number, module_command(client, number)))
            status = wait_until(lambda: module_command(client, 19) == done and done, 30)
            say("status   %s" % (status or module_command(client, 19)))
            show_monitor()
            if number == 0:
                for words in (["ip", "-br", "link"], ["ip", "-4", "-br", "addr"], ["ip", "route"],
                              ["ip", "neigh", "show", "10.255.255.253"]):
                    out = subprocess.run(words, capture_output=True, text=True).stdout
                    say("link     $ %s\n%s" % (" ".join(words), out.rstrip()))
        for line in module_ask(module_endpoint, {"cmd": "records"})["records"]:
            say("module   %s" % line)
    finally:
        client.close()
        monitor.close()
        os.unlink(MONITOR_LOG)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="path of the built program")
    parser.add_argument("--name", required=True, help="its service name, also its argv[0]")
    parser.add_argument("--options", required=True, help="its -m value")
    args = parser.parse_args(argv)

    work = tempfile.mkdtemp(prefix="kv-demo.")
    base = "ipc://%s/ornEndpoint" % work
    ready = os.path.join(work, "ready")
    fake = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fakes", "bus.py"),
                             "--base", base, "--ready", ready])
    program = None
    module = None
    try:
        if not wait_until(lambda: os.path.exists(ready), 10):
            say("demo: the simulated bus did not start")
            return 1
        control = bus.Control(base)
        if args.name == "lmd-aztech":
            module, module_endpoint = start_aztech_module(control, base, work)
        command = [args.name, "-e", base, "-m", args.options]
        say("start    %s" % " ".join(command))
        program = subprocess.Popen(command, executable=args.program, stdout=subprocess.PIPE)
        threading.Thread(target=show_log, args=(program.stdout, args.name), daemon=True).start()

        registration = wait_until(lambda: records(control, "ServiceManager"), 10)
        if not registration:
            say("demo: %s did not register" % args.name)
            return 1
        say("register %s -> ServiceManager #%d: %s" % (registration[0]["source"], registration[0]["correlator"],
                                                       registration[0]["elements"]))
        verdict = wait_until(lambda: [r for r in records(control, args.name)
                                      if r["source"] == "ServiceManager"], 5)
        if verdict:
            say("reply    ServiceManager -> %s re #%d: %s" % (args.name, verdict[0]["replyof"],
                                                              verdict[0]["elements"]))

        ask(control, args.name, 1, ["Watchdog", "Test"])
        ask(control, args.name, 2, ["Hello", "World"])
        ask(control, args.name, 3, ["Watchdog"])
        ask(control, args.name, 0, ["Watchdog", "Test"])
        module_commands(args.name)
        if module:
            aztech_power_cycle(MODULE_COMMANDS[args.name][0], module_endpoint)

        if program.poll() is None:
            say("demo: %s is still running; stopping it" % args.name)
        else:
            say("demo: %s ended with status %d" % (args.name, program.returncode))
        return 0
    finally:
        if program and program.poll() is None:
            program.kill()
            program.wait()
        if module:
            module.terminate()
            module.wait()
        try:
            bus.Control(base, timeout_ms=1000).call(cmd="stop")
        except Exception:
            pass
        try:
            fake.wait(timeout=5)
        except subprocess.TimeoutExpired:
            fake.kill()
            fake.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
