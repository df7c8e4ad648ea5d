#!/usr/bin/python3
"""The simulated Aztech module: its control program on TCP --host:--port
and, with --bus, its board-support side "BSP" on the simulated bus.

Packets (both directions): an opcode byte, a 16-bit big-endian payload
length, the payload. On every accepted connection the module sends its
hello ('h', length 0), then cuts what it reads into packets and answers
each through the table HANDLERS (opcode -> function); an opcode without a
handler gets an empty 'f'. The 'c' handler looks the command text up in
COMMANDS (a list of (match, function)); a command nobody knows gets an empty
reply. A reply text goes out as 'r' packets of at most `cut` bytes each
(none for an empty text), then an empty 'f'. To add a request, add an entry to HANDLERS or COMMANDS.

Power (with --bus BASE): the module connects to the hub "<BASE>-SERVICEHUB.ipc"
as the service "BSP" (the test first removes the bus's own scripted "BSP"
with {"cmd": "remove", "service": "BSP"}). It takes
  ["DeprecatedModule", "PowerOn"] / ["DeprecatedModule", "PowerOff"]  (one-way)
  ["DeprecatedModule", "IsPowered"]  -> [true] or [false]
The control port listens only while powered; powering off closes it and
every connection. Without --bus the module is powered from the start.

Link (with --link): the module waits for the VLAN stand-ins mod191 and mod255
to appear in its namespace and brings them up, mod255 with --mac and
10.255.255.253/30.

Control (with --control ENDPOINT, a REP socket taking one JSON object per
request and answering one JSON object):
  {"cmd": "records"}          -> {"records": [line, ...]}  (as in --record)
  {"cmd": "state"}            -> {"powered": B, "listening": B, "connections": N}
  {"cmd": "set", KEY: VALUE, ...} -> {"ok": true}, with the keys
     "bsp": "normal" | "never_on" | "never_off" | "empty"
         how BSP powers and answers IsPowered ("empty": a reply without
         elements; "never_on": PowerOn does nothing; "never_off": PowerOff
         does nothing)
     "port": "open" | "refuse"   refuse: no listener even while powered
     "syn": "answer" | "drop"    drop: the module address goes away, so SYNs
                                 to it are dropped unanswered
     "hello": true | false       the hello on each connection
     "silent": true | false      no answer to anything received
     "drop_after": N | null      close a connection after receiving N bytes
     "garbage": HEX              bytes sent right after each hello
     "cut": N                    largest payload of one 'r' packet
     "commands": {TEXT: REPLY}   fixed replies of 'c' commands
     "status": [LINE, ...]       the lines of the 'n' (network status) reply
     "dns": {IFNAME: TEXT}       what "cat /var/fyi/sys/dns_IFNAME" prints
     "version": TEXT             the 'v' reply is "B" + TEXT
     "mac": TEXT                 what "cat /proc/nvram/BaseMacAddr" prints
                                 (the echo command into it stores it)
     "report": TEXT              the "adsl info --show" reply (default: the
                                 project's tests/fakes/aztech-line-report.txt)
     "document": TEXT            the stored configuration document ('r')
     "write": "restart" | "fail" | "stay"
         how a 'w' is answered: "restart": a document Python's XML parser
         takes is stored, "...written..." goes out without an 'f', the
         connection closes and the port comes back after "pause" seconds;
         "fail": an 'f' without "written"; "stay": "written", then the 'f'
         and no restart (a document the parser refuses always gets "fail")
     "reserialise": true | false store a written document as the XML parser
                                 writes it back (attribute order kept,
                                 entities normalised)
     "session": [STATE, ADDRESS, RX, RXP, TX, TXP]  the words after the
                                 interface name of the 'n' line of the
                                 session the stored document names
     "phyr": "0" | "1", "margin": N   the "adsl info --cfg" values
     "options": "take" | "ignore" whether "adsl configure" changes them
     "image": PATH               the upgrade image: the tftp command fetches
                                 the file it names from the host with tftp-hpa
                                 and compares it with the image's payload
     "flash": "take" | "ignore"  after a good fetch the module restarts with
                                 "new_version" or, ignoring the flash, with
                                 its old version
     "new_version": TEXT, "pause": SECONDS   see "write" and "flash"
  {"cmd": "drop"}             closes every connection now -> {"ok": true}
  {"cmd": "stop"}             ends the program -> {"ok": true}

Each event is one line appended to --record (and kept for "records"):
  listen / unlisten          the control port opened / closed
  connect <n>                connection n accepted (counted from 1)
  rx <n> <hex>               a whole packet received on connection n
  close <n>                  connection n closed by the peer
  drop <n>                   connection n closed by the module
  bsp <request>              a BSP request (PowerOn, PowerOff, IsPowered)
  link <name>                a VLAN stand-in was set up
  written / restart          a document was stored / the module restarts
  fetched <ok|bad|failed>    the tftp fetch and its comparison
The process ends after --lifetime seconds, or on SIGTERM.
"""

import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bus as simbus  # noqa: E402


def packet(opcode, payload=b""):
    return bytes([ord(opcode)]) + struct.pack(">H", len(payload)) + payload


def text_of(payload):
    """A 'c' or 'w' payload without its closing NUL."""
    return payload[:-1] if payload.endswith(b"\0") else payload


class Restart:
    """A reply after which the module restarts: the text goes out without
    the closing 'f', every connection closes and the port comes back after
    the "pause" setting."""

    def __init__(self, text, version=None):
        self.text = text
        self.version = version


# ---- requests: opcode -> handler(module, payload) -> reply text, None
# (sends only the empty 'f') or a Restart.

def handle_version(module, payload):
    return "B" + module.settings["version"]


SESSION_ELEMENT = "wan_0_"


def session_name(document):
    """The interface of the session a stored document names: "ppp_0_V_C_1"
    for PPPoE and PPPoA, "nas_0_V_C" for the others; None without one."""
    try:
        root = ElementTree.fromstring(document)
    except ElementTree.ParseError:
        return None
    for element in root.iter():
        if not element.tag.startswith(SESSION_ELEMENT):
            continue
        circuit = element.tag[len("wan_"):]
        entry = element.find("entry1")
        protocol = entry.get("protocol", "") if entry is not None else ""
        return ("ppp_%s_1" if protocol.startswith("PPPO") else "nas_%s") % circuit
    return None


def handle_network_status(module, payload):
    lines = list(module.settings["status"])
    name = session_name(module.settings["document"])
    if name:
        lines.append(" ".join([name] + [str(word) for word in module.settings["session"]]))
    return "".join(line + "\n" for line in lines)


def handle_read(module, payload):
    return module.settings["document"]


def reserialised(root):
    return ElementTree.tostring(root, encoding="unicode")


def handle_write(module, payload):
    text = text_of(payload).decode("latin-1")
    mode = module.settings["write"]
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError:
        mode = "fail"
    if mode == "fail":
        return "configuration refused"
    module.settings["document"] = reserialised(root) if module.settings["reserialise"] else text
    module.note("written")
    answer = "configuration written\n"
    return Restart(answer) if mode == "restart" else answer


def handle_command(module, payload):
    command = text_of(payload).decode("latin-1")
    fixed = module.settings["commands"]
    if command in fixed:
        return fixed[command]
    for match, answer in COMMANDS:
        if match(command):
            return answer(module, command)
    return None


HANDLERS = {
    "v": handle_version,
    "n": handle_network_status,
    "r": handle_read,
    "w": handle_write,
    "c": handle_command,
}

# ---- shell commands of 'c': (match(command), answer(module, command)).

DNS_PREFIX = "cat /var/fyi/sys/dns_"
MAC_FILE = "/proc/nvram/BaseMacAddr"
MAC_ECHO = "sh -c \"echo '"
MAC_ECHO_END = "' > " + MAC_FILE + "\""
TFTP_PREFIX = "tftp -g -t i -f "


def answer_dns(module, command):
    name = command[len(DNS_PREFIX):]
    return module.settings["dns"].get(name, "nameserver 10.0.0.53")


def answer_mac(module, command):
    return module.settings["mac"] + "\n"


def answer_mac_echo(module, command):
    module.settings["mac"] = command[len(MAC_ECHO):-len(MAC_ECHO_END)]
    return ""


def answer_report(module, command):
    return module.settings["report"]


def answer_cfg(module, command):
    s = module.settings
    return ("adslHwConfig: 0x1\n"
            + "adslAnnexAParam:".ljust(33) + str(s["phyr"]) + "\n"
            + "adslTrainingMarginQ4:".ljust(31) + str(s["margin"]) + "\n")


def answer_configure(module, command):
    words = command.split()
    if module.settings["options"] == "take":
        module.settings["phyr"] = "1" if "--phyReXmt" in words else "0"
        if "--snr" in words and words.index("--snr") + 1 < len(words):
            module.settings["margin"] = words[words.index("--snr") + 1]
    return ""


def answer_tftp(module, command):
    """Fetches the named file from the host as the module's tftp does and
    flashes it when it equals the image's payload."""
    words = command[len(TFTP_PREFIX):].split()
    if len(words) != 2:
        return "tftp: bad arguments\n"
    name, host = words
    with tempfile.TemporaryDirectory() as work:
        target = os.path.join(work, "image")
        try:
            fetched = subprocess.run(["tftp", host, "-m", "binary", "-c", "get", name, target],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     timeout=20).returncode == 0 and os.path.exists(target)
        except subprocess.TimeoutExpired:
            fetched = False
        if not fetched:
            module.note("fetched failed")
            return "tftp: transfer failed\n"
        with open(target, "rb") as got, open(module.settings["image"], "rb") as image:
            same = got.read() == image.read()[128:]
    module.note("fetched " + ("ok" if same else "bad"))
    if not same:
        return "Image verification failed\n"
    version = module.settings["version"]
    if module.settings["flash"] == "take":
        version = module.settings["new_version"]
    return Restart("done bcmUploadPrepare\nFlashing image...\n", version)


COMMANDS = [
    (lambda c: c.startswith(DNS_PREFIX), answer_dns),
    (lambda c: c == "cat " + MAC_FILE, answer_mac),
    (lambda c: c.startswith(MAC_ECHO) and c.endswith(MAC_ECHO_END), answer_mac_echo),
    (lambda c: c == "adsl info --show", answer_report),
    (lambda c: c == "adsl info --cfg", answer_cfg),
    (lambda c: c.startswith("adsl configure"), answer_configure),
    (lambda c: c.startswith(TFTP_PREFIX), answer_tftp),
]

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aztech-line-report.txt")


class Module:
    def __init__(self, args):
        self.args = args
        self.record = open(args.record, "a", buffering=1) if args.record else None
        self.lines = []
        self.poller = zmq.Poller()
        self.context = zmq.Context.instance()
        self.listener = None
        self.connections = {}  # socket -> [number, pending bytes, received count]
        self.count = 0
        self.running = True
        self.powered = not args.bus
        self.settings = {
            "bsp": "normal", "port": "open", "syn": "answer", "hello": not args.no_hello,
            "silent": False, "drop_after": None, "garbage": "", "cut": 512,
            "commands": {}, "status": [], "dns": {}, "version": args.version,
            "mac": "02 00 00 00 00 01", "report": open(REPORT).read(), "document": "",
            "write": "restart", "reserialise": False,
            "session": [1, "10.1.2.3", 100, 10, 200, 20], "phyr": "0", "margin": 100,
            "options": "take", "image": "", "flash": "take", "new_version": "770", "pause": 1.0,
        }
        self.down_until = 0.0
        self.links = set()
        self.dealer = None
        if args.bus:
            self.dealer = self.context.socket(zmq.DEALER)
            self.dealer.setsockopt(zmq.LINGER, 0)
            self.dealer.setsockopt(zmq.IDENTITY, b"BSP")
            self.dealer.connect(simbus.endpoint(args.bus, simbus.SERVICE_HUB))
            self.poller.register(self.dealer, zmq.POLLIN)
        self.control = None
        if args.control:
            self.control = self.context.socket(zmq.REP)
            self.control.setsockopt(zmq.LINGER, 0)
            self.control.bind(args.control)
            self.poller.register(self.control, zmq.POLLIN)

    def note(self, line):
        self.lines.append(line)
        if self.record:
            self.record.write(line + "\n")

    # ---- the control port

    def want_listener(self):
        return (self.powered and self.settings["port"] == "open"
                and time.monotonic() >= self.down_until)

    def restart(self, version):
        """Closes every connection and the port for the "pause" setting."""
        self.note("restart")
        if version is not None:
            self.settings["version"] = version
        self.down_until = time.monotonic() + float(self.settings["pause"])
        self.drop_all()
        self.update_listener()

    def update_listener(self):
        if self.want_listener() and self.listener is None:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                listener.bind((self.args.host, self.args.port))
            except OSError:
                listener.close()  # the address is not there yet: try again later
                return
            listener.listen(4)
            self.listener = listener
            self.poller.register(listener, zmq.POLLIN)
            self.note("listen")
        elif not self.want_listener() and self.listener is not None:
            self.poller.unregister(self.listener)
            self.listener.close()
            self.listener = None
            self.note("unlisten")
        if not self.powered:
            self.drop_all()

    def accept(self):
        conn, _ = self.listener.accept()
        self.count += 1
        self.connections[conn] = [self.count, b"", 0]
        self.poller.register(conn, zmq.POLLIN)
        self.note("connect %d" % self.count)
        if self.settings["hello"] and not self.settings["silent"]:
            self.send(conn, packet("h") + bytes.fromhex(self.settings["garbage"]))

    def send(self, conn, data):
        try:
            conn.sendall(data)
        except OSError:
            pass

    def close(self, conn, why):
        number = self.connections.pop(conn)[0]
        self.poller.unregister(conn)
        conn.close()
        self.note("%s %d" % (why, number))

    def drop_all(self):
        for conn in list(self.connections):
            self.close(conn, "drop")

    def reply(self, conn, text, final=True):
        data = text.encode("latin-1") if text else b""
        cut = max(1, int(self.settings["cut"]))
        out = b"".join(packet("r", data[i:i + cut]) for i in range(0, len(data), cut))
        self.send(conn, out + (packet("f") if final else b""))

    def read(self, conn):
        entry = self.connections[conn]
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.close(conn, "close")
            return
        entry[1] += data
        entry[2] += len(data)
        limit = self.settings["drop_after"]
        while len(entry[1]) >= 3:
            length = struct.unpack(">H", entry[1][1:3])[0]
            if len(entry[1]) < 3 + length:
                break
            whole, entry[1] = entry[1][: 3 + length], entry[1][3 + length:]
            self.note("rx %d %s" % (entry[0], whole.hex()))
            if self.settings["silent"]:
                continue
            handler = HANDLERS.get(chr(whole[0]))
            answer = handler(self, whole[3:]) if handler else None
            if isinstance(answer, Restart):
                self.reply(conn, answer.text, final=False)
                self.restart(answer.version)
                return
            self.reply(conn, answer)
        if limit is not None and entry[2] >= int(limit):
            self.close(conn, "drop")

    # ---- BSP

    def bsp(self):
        frames = self.dealer.recv_multipart()
        decoded = simbus.decode(frames[-1])
        if decoded is None:
            return
        source, _, correlator, replyof, elements = decoded
        if len(elements) < 2 or elements[0] != "DeprecatedModule":
            return
        request, mode = elements[1], self.settings["bsp"]
        self.note("bsp %s" % request)
        if request == "PowerOn" and mode != "never_on":
            self.powered = True
        elif request == "PowerOff" and mode != "never_off":
            self.powered = False
        elif request == "IsPowered" and correlator != 0:
            answer = [] if mode == "empty" else [self.powered]
            self.dealer.send_multipart([b"", simbus.encode("BSP", source, replyof, correlator, answer)])
        self.update_listener()

    # ---- the link

    def ip(self, *words):
        return subprocess.run(["ip"] + list(words), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def watch_links(self):
        for name in ("mod191", "mod255"):
            if name in self.links or not os.path.exists("/sys/class/net/" + name):
                continue
            if name == "mod255":
                self.ip("link", "set", name, "address", self.args.mac)
                self.set_address()
            self.ip("link", "set", name, "up")
            self.links.add(name)
            self.note("link %s" % name)

    def set_address(self):
        verb = "add" if self.settings["syn"] == "answer" else "del"
        self.ip("addr", verb, self.args.host + "/30", "dev", "mod255")

    # ---- control

    def handle_control(self, request):
        cmd = request.get("cmd")
        if cmd == "records":
            return {"records": list(self.lines)}
        if cmd == "state":
            return {"powered": self.powered, "listening": self.listener is not None,
                    "connections": len(self.connections)}
        if cmd == "set":
            for key, value in request.items():
                if key == "cmd":
                    continue
                if key not in self.settings:
                    return {"error": "unknown setting " + key}
                self.settings[key] = value
            if "syn" in request and "mod255" in self.links:
                self.set_address()
            self.update_listener()
            return {"ok": True}
        if cmd == "drop":
            self.drop_all()
            return {"ok": True}
        if cmd == "stop":
            self.running = False
            return {"ok": True}
        return {"error": "unknown command"}

    def run(self):
        self.update_listener()
        end = time.monotonic() + self.args.lifetime
        while self.running and time.monotonic() < end:
            if self.args.link:
                self.watch_links()
            if self.listener is None:
                self.update_listener()
            # Plain sockets come back from the poller as their descriptors.
            by_fd = {conn.fileno(): conn for conn in self.connections}
            for item, _ in self.poller.poll(100):
                if self.listener is not None and item == self.listener.fileno():
                    self.accept()
                elif item is self.dealer:
                    self.bsp()
                elif item is self.control:
                    try:
                        answer = self.handle_control(json.loads(self.control.recv()))
                    except Exception as error:  # a bad control request is the test's fault
                        answer = {"error": str(error)}
                    self.control.send(json.dumps(answer).encode())
                elif item in by_fd and by_fd[item] in self.connections:
                    self.read(by_fd[item])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="10.255.255.253")
    parser.add_argument("--port", type=int, default=2023)
    parser.add_argument("--record")
    parser.add_argument("--version", default="770")
    parser.add_argument("--no-hello", action="store_true")
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--bus", help="endpoint base of the simulated bus: serve BSP there")
    parser.add_argument("--control", help="endpoint of the control socket")
    parser.add_argument("--link", action="store_true", help="set up the VLAN stand-ins mod191 and mod255")
    parser.add_argument("--mac", default="02:4b:56:41:5a:02", help="the module link MAC address")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Module(args).run()


if __name__ == "__main__":
    main()
