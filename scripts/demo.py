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
requests the module received, its version and line report, configures it
with commands 7, 20 and 8 (PPPoE on 8/35), waits for the module's restart
and the session it brings up, and powers it down with command 1. For
lmd-triductor it starts the simulated chip on eth1's peer (powered by the
simulated board), the modprobe, ip and pppd stand-ins and a firmware
image, brings the data link up with module commands 7, 8, 20, 0 and 6
while it shows the board, the upload, the line, the chip's records, the
"Interface" requests, pppd and the notifications, then shows the shaping,
the status and a few statistics, and powers the module down.
"""

import argparse
import json
import os
import shutil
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
    client = command_client(endpoint)
    say("module   commands on %s" % endpoint)
    try:
        for number, arguments, what in commands:
            send_command(client, what, [number] + arguments)
            time.sleep(0.1)
    finally:
        client.close()


def command_client(endpoint):
    """A REQ client of a module command endpoint on which an unanswered
    request does not block the ones after it."""
    client = zmq.Context.instance().socket(zmq.REQ)
    client.setsockopt(zmq.LINGER, 0)
    client.setsockopt(zmq.RCVTIMEO, 5000)
    client.setsockopt(zmq.SNDTIMEO, 5000)
    client.setsockopt(zmq.REQ_RELAXED, 1)
    client.setsockopt(zmq.REQ_CORRELATE, 1)
    client.connect(endpoint)
    return client


def send_command(client, what, values, quiet=False):
    """Sends one module command, its values packed one after the other, and
    returns the reply decoded (None when none came); shows both unless
    quiet."""
    request = b"".join(msgpack.packb(v) for v in values)
    if not quiet:
        say("command  %s: %s [%s]" % (what, values, request.hex(" ")))
    try:
        client.send(request)
        reply = client.recv()
    except zmq.Again:
        say("         (no reply within 5 s)")
        return None
    try:
        unpacker = msgpack.Unpacker(raw=False)
        unpacker.feed(reply)
        decoded = list(unpacker)
    except Exception as error:  # the reply is shown raw whatever it holds
        decoded = "not msgpack: %s" % error
    if not quiet:
        say("reply    %s [%s]" % (decoded, reply.hex(" ")))
    return decoded


MODULE_NAMESPACE = "azmod"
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


def module_command(client, number, *arguments):
    client.send(msgpack.packb(number) + b"".join(msgpack.packb(a) for a in arguments))
    unpacker = msgpack.Unpacker(raw=False)
    unpacker.feed(client.recv())
    return list(unpacker)


def module_records(module_endpoint):
    return module_ask(module_endpoint, {"cmd": "records"})["records"]


def show_module_requests(module_endpoint, seen):
    """The module's events since the last call, received packets decoded
    as their opcode and text."""
    lines = module_records(module_endpoint)
    for line in lines[seen:]:
        if line.startswith("rx "):
            data = bytes.fromhex(line.split(" ")[2])
            text = data[3:].rstrip(b"\0").decode("latin-1")
            line = "<- %s %s" % (chr(data[0]), text if len(text) < 100 else text[:100] + "...")
        say("module   %s" % line)
    return len(lines)


DSL_BASE = "/etc/dsl-base"
LINE_SETTINGS = (20, 0, [5], [2], [])          # ADSL2+, Annex A/M as the router asks
PPPOE_8_35 = (8, 0, [1, "", 8, 35, 0, 0, 1])   # PPPoE on VPI 8, VCI 35


def aztech_story(endpoint, module_endpoint):
    """Power-up, the version check and line report, the configuration and
    the session it brings up, then the power-down."""
    client = zmq.Context.instance().socket(zmq.REQ)
    client.setsockopt(zmq.LINGER, 0)
    client.setsockopt(zmq.RCVTIMEO, 20000)
    client.connect(endpoint)
    with open(DSL_BASE, "w") as base:
        base.write("<psitree>\n")
    seen = 0

    def show(what, number, *arguments):
        say("command  %s: %s -> %s" % (what, [number] + list(arguments),
                                      module_command(client, number, *arguments)))
    try:
        show("power up", 0)
        status = wait_until(lambda: module_command(client, 19)[1:2] == [2] and module_command(client, 19), 30)
        say("status   %s" % status)
        wait_until(lambda: module_command(client, 11, 22) == [True, 16000], 30)
        seen = show_module_requests(module_endpoint, seen)
        show("software version", 10, 0)
        show("physical-layer status", 16)
        show("modulation", 10, 12)
        show("annex", 10, 13)
        show("sync down", 11, 22)
        show("sync up", 11, 23)

        show("packet mode", 7, 1)
        show("line settings", *LINE_SETTINGS)
        show("PPPoE 8/35", *PPPOE_8_35)
        say("demo     the configuration runs 5 s after the last change")
        wait_until(lambda: "restart" in module_records(module_endpoint), 30)
        up = wait_until(lambda: module_command(client, 17, 0) == [True, 1], 40)
        seen = show_module_requests(module_endpoint, seen)
        say("session  %s" % ("up" if up else "did not come up"))
        show("data link", 17, 0)
        show("module status", 19)
        for words in (["ip", "neigh", "show", "dev", "eth1"], ["cat", "/var/run/eth1.resolv"]):
            out = subprocess.run(words, capture_output=True, text=True).stdout
            say("host     $ %s\n%s" % (" ".join(words), out.rstrip()))

        show("power down", 1)
        status = wait_until(lambda: module_command(client, 19) == [True, 0, ""] and [True, 0, ""], 30)
        say("status   %s" % status)
        show_module_requests(module_endpoint, seen)
    finally:
        client.close()
        os.unlink(DSL_BASE)

TRIDUCTOR_NOTIFICATIONS = "ipc:///var/run/triductor.notify.ipc"
FIRMWARE_IMAGE = "/etc/vdsl_v120_g2_cpe.bin"
FIRMWARE_LINK = "/etc/g2_cpe.bin"
IMAGE_SIZE = 64 * 1024
PPPD_DIR = "/tmp/fake-pppd"
LINE_TITLES = {0: "Idle", 1: "Handshake", 2: "Training", 3: "ShowTime", 6: "Disabled"}
# Line timings of the simulated chip, each from the one before.
LINE_SCRIPT = {"handshake_ms": 1500, "training_ms": 2000, "showtime_ms": 2000}


def pppoe_request():
    """Command 8 for packet index 0: PPPoE on PTM, VLAN 101, PAP."""
    return [8, 0, [1, "DSL", 0, 0, 101, 0, 1, 0, 0, 0, 0, 0, 0, "192.0.2.2", "255.255.255.0", "192.0.2.1", "",
                   False, 1492, 1, "user@isp", "secret", ""]]


def install_stand_ins(stand_in):
    """modprobe and ip from tests/fakes/bin first on PATH, the pppd stand-in
    as /usr/sbin/pppd (only on the sandbox's overlay), its working
    directory, and a firmware image behind the link the driver uploads."""
    os.environ["PATH"] = os.path.join(ROOT, "tests", "fakes", "bin") + ":" + os.environ["PATH"]
    kind = subprocess.run(["stat", "-f", "-c", "%T", "/usr/sbin"], capture_output=True, text=True).stdout.strip()
    if kind != "overlayfs":
        raise SystemExit("demo: /usr/sbin is not the sandbox's overlay")
    shutil.copyfile(stand_in, "/usr/sbin/.pppd.new")
    os.chmod("/usr/sbin/.pppd.new", 0o755)
    os.rename("/usr/sbin/.pppd.new", "/usr/sbin/pppd")
    os.makedirs(PPPD_DIR, exist_ok=True)
    with open(FIRMWARE_IMAGE, "wb") as image:
        image.write(os.urandom(IMAGE_SIZE))
    if os.path.lexists(FIRMWARE_LINK):
        os.unlink(FIRMWARE_LINK)
    os.symlink(os.path.basename(FIRMWARE_IMAGE), FIRMWARE_LINK)


def start_triductor_peers(control, work):
    """The simulated chip on eth1's peer, booting into its boot loader, with
    short line timings; the board told of it; "Interface" answering."""
    endpoint = "ipc://%s/chip.ipc" % work
    ready = os.path.join(work, "chip.ready")
    chip = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fakes", "chip.py"),
                             "--interface", "eth1-peer", "--control", endpoint, "--ready", ready])
    if not wait_until(lambda: os.path.exists(ready), 10):
        raise SystemExit("demo: the simulated chip did not start")
    module_ask(endpoint, dict(cmd="script", **LINE_SCRIPT))
    control.call(cmd="board_chip", endpoint=endpoint)
    control.call(cmd="script", service="Interface", replies=[], default=[True, "ppp0"])
    say("chip     on eth1-peer, line timings %s" % LINE_SCRIPT)
    return chip, endpoint


def masked(options):
    return "\n".join('password "******"' if line.startswith("password ") else line
                     for line in options.splitlines())


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class TriductorWatch(threading.Thread):
    """Shows, as they happen: the board's switching requests and its rails,
    the chip's power and line, the upload's progress, the line enable and
    conn_cfg records the chip takes, the "Interface" requests, the
    notifications, and the pppd stand-in's starts and ip-up."""

    def __init__(self, base, chip_endpoint):
        super().__init__(daemon=True)
        self.base = base
        self.chip_endpoint = chip_endpoint
        self.stop = threading.Event()
        self.seen = {"board": 0, "frames": 0, "interface": 0, "runs": 0}
        self.last = {"rails": None, "chip": None, "upload": 0, "ip-up": ""}

    def run(self):
        control = bus.Control(self.base)
        notifications = zmq.Context.instance().socket(zmq.SUB)
        notifications.setsockopt(zmq.LINGER, 0)
        notifications.setsockopt(zmq.SUBSCRIBE, b"")
        notifications.connect(TRIDUCTOR_NOTIFICATIONS)
        end = time.monotonic() + 300
        try:
            while not self.stop.is_set() and time.monotonic() < end:
                self.board(control)
                self.chip()
                self.interface(control)
                self.notifications(notifications)
                self.pppd()
                self.stop.wait(0.1)
        finally:
            notifications.close()

    def board(self, control):
        log = control.call(cmd="board_log")["log"]
        for entry in log[self.seen["board"]:]:
            if not entry["elements"][1].endswith("GetState"):
                say("board    %s%s" % (entry["elements"], " (one-way)" if entry["oneway"] else ""))
        self.seen["board"] = len(log)
        rails = control.call(cmd="board_state")["rails"]
        if rails != self.last["rails"]:
            say("board    rails %s" % rails)
            self.last["rails"] = rails

    def chip(self):
        state = module_ask(self.chip_endpoint, {"cmd": "state"})
        now = (state["power"], LINE_TITLES.get(state["line"], state["line"]))
        if now != self.last["chip"]:
            say("chip     power %s, line %s" % now)
            self.last["chip"] = now
        frames = module_ask(self.chip_endpoint, {"cmd": "frames"})["frames"]
        for frame in frames[self.seen["frames"]:]:
            self.frame(frame["ethertype"], frame["hex"])
        self.seen["frames"] = len(frames)

    def frame(self, ethertype, payload):
        if ethertype != 0x8889:
            return
        kind = payload[0:2]
        if kind == "01":
            say("upload   request %s" % payload[:26])
        elif kind == "02":
            done = int(payload[2:10], 16) + int(payload[10:18], 16)
            quarter = done * 4 // IMAGE_SIZE
            if quarter > self.last["upload"]:
                say("upload   %d of %d bytes" % (done, IMAGE_SIZE))
                self.last["upload"] = quarter
        elif kind == "07" and payload[10:18] == "00000001":
            say("conn_cfg SetVal 1, record %s..." % payload[18:58])
        elif kind == "07" and payload[10:18] == "0000001d":
            say("line     SetVal 29 = %d (line enable)" % int(payload[18:20], 16))

    def interface(self, control):
        requests = records(control, "Interface")
        for r in requests[self.seen["interface"]:]:
            say("request  %s -> Interface #%d: %s" % (r["source"], r["correlator"], r["elements"]))
        self.seen["interface"] = len(requests)

    def notifications(self, socket):
        while True:
            try:
                message = socket.recv(zmq.NOBLOCK)
            except zmq.Again:
                return
            unpacker = msgpack.Unpacker(raw=False)
            unpacker.feed(message)
            say("notify   %s" % list(unpacker))

    def pppd(self):
        runs = read(os.path.join(PPPD_DIR, "runs")).splitlines()
        for line in runs[self.seen["runs"]:]:
            say("pppd     started: %s" % line)
            for option in masked(read(os.path.join(PPPD_DIR, "options"))).splitlines():
                say("pppd     | %s" % option)
        self.seen["runs"] = len(runs)
        ip_up = read(os.path.join(PPPD_DIR, "ip-up")).strip()
        if ip_up and ip_up != self.last["ip-up"]:
            say("pppd     ip-up ran, status %s" % ip_up)
            self.last["ip-up"] = ip_up


def statuses_until(client, done, seconds):
    """Command 19 every 0.2 s until done(): each new answer shown once."""
    last = None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status = send_command(client, "module status", [19], quiet=True)
        if status != last:
            say("status   %s" % status)
            last = status
        if done(status):
            return True
        time.sleep(0.2)
    say("demo: still waiting after %d s" % seconds)
    return False


def triductor_power_up(client):
    """Commands 7 (packet mode), 8 (PPPoE), 20 (the physical layer) and 0
    (power up); then the line trains and pppd starts, until its ip-up has
    run."""
    send_command(client, "module mode 1 (packet)", [7, 1])
    send_command(client, "PPPoE on PTM, VLAN 101, PAP", pppoe_request())
    send_command(client, "physical layer: ADSL 4 and 10, VDSL 0, 1, 2, 10, 12 and 13, capabilities 0 and 1",
                 [20, 0, [4, 10], [0, 1, 2, 10, 12, 13], [0, 1]])
    send_command(client, "power up", [0])
    return statuses_until(client, lambda s: os.path.exists(os.path.join(PPPD_DIR, "ip-up")), 120)


def triductor_link_up(client):
    """Command 6 once the PPP link is up; the shaping classes on ifb0; the
    physical-layer, data-link and module status; a few statistics."""
    send_command(client, "PPP session 0 up", [6, 0, True])
    classes = subprocess.run(["tc", "class", "show", "dev", "ifb0"], capture_output=True, text=True).stdout
    say("shaping  $ tc class show dev ifb0\n%s" % classes.rstrip())
    send_command(client, "physical-layer status", [16])
    send_command(client, "data-link status of packet index 0", [17, 0])
    send_command(client, "module status", [19])
    for number, index, what in ((10, 0, "firmware version"), (10, 12, "modulation"), (10, 15, "framing"),
                                (11, 22, "sync rate down"), (11, 23, "sync rate up"), (14, 26, "a figure of the line status")):
        send_command(client, "statistic %d (%s)" % (index, what), [number, index])


def triductor_power_down(client):
    """Command 1; the module powers down, pppd stopped."""
    send_command(client, "power down", [1])
    statuses_until(client, lambda s: s == [True, 0, ""], 40)


def triductor_story(base, chip_endpoint):
    watch = TriductorWatch(base, chip_endpoint)
    watch.start()
    client = command_client(MODULE_COMMANDS["lmd-triductor"][0])
    try:
        if triductor_power_up(client):
            time.sleep(0.5)
            triductor_link_up(client)
        triductor_power_down(client)
        time.sleep(0.5)
    finally:
        client.close()
        watch.stop.set()
        watch.join()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="path of the built program")
    parser.add_argument("--name", required=True, help="its service name, also its argv[0]")
    parser.add_argument("--options", required=True, help="its -m value")
    parser.add_argument("--pppd", help="the pppd stand-in, for lmd-triductor")
    args = parser.parse_args(argv)

    work = tempfile.mkdtemp(prefix="kv-demo.")
    base = "ipc://%s/ornEndpoint" % work
    ready = os.path.join(work, "ready")
    fake = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fakes", "bus.py"),
                             "--base", base, "--ready", ready])
    program = None
    module = None
    chip = None
    try:
        if not wait_until(lambda: os.path.exists(ready), 10):
            say("demo: the simulated bus did not start")
            return 1
        control = bus.Control(base)
        if args.name == "lmd-aztech":
            module, module_endpoint = start_aztech_module(control, base, work)
        if args.name == "lmd-triductor":
            install_stand_ins(args.pppd)
            chip, chip_endpoint = start_triductor_peers(control, work)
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
            aztech_story(MODULE_COMMANDS[args.name][0], module_endpoint)
        if chip:
            triductor_story(base, chip_endpoint)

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
        if chip:
            chip.terminate()
            chip.wait()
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
