#!/usr/bin/python3
"""A simulated Triductor DSL chip on the peer of "eth1".

It takes the frames of EtherTypes 0x8889 (control, boot loader) and 0x888A
(diagnostic) sent to its MAC 06:05:04:03:02:01, answers the sender from that
MAC, and pads its frames to the 60-byte minimum.

Power: "off" answers nothing; "bootloader" takes the firmware upload (0x01
request, 0x02 data frames, 0x03 acknowledgements) and then runs the
firmware; "firmware" answers GetVal/SetVal (0x8889) and "#tr#" packets
(0x888A). The Ethernet port must be open as well ("port"). SetVal 29 = 1
starts the line: Idle, Handshake, Training, ShowTime at the scripted times;
29 = 0 drops it at once. DebugMessage on sends type-2 texts
("<HS> send ...", "<HS> recv ...") at the line's changes.

Run: chip.py --interface eth1-peer --control ipc:///tmp/x/chip.ipc
             [--ready FILE] [--power off|bootloader|firmware] [--port-open]
The control endpoint is a REP socket; one JSON object per request:
  {"cmd": "power", "state": S}     off (forgets all) | bootloader | firmware
  {"cmd": "port", "open": B}       the Ethernet port (the board's switch)
  {"cmd": "frames"}                -> {"frames": [{"t", "ethertype",
                                       "hex"}]}: every frame received,
                                       payload only, with its time
  {"cmd": "clear"}                 forgets the frames received
  {"cmd": "state"}                 -> {"power", "port", "line", "params":
                                       {number: hex}, "masks": [a, b],
                                       "profile", "extphy", "debug",
                                       "resyncs", "image_size", "image_md5"}
  {"cmd": "image"}                 -> {"hex": the image uploaded}
  {"cmd": "script", ...}           any of: "handshake_ms", "training_ms",
                                   "showtime_ms" (each from the one
                                   before), "version" (text), "values":
                                   {parameter: hex} (GetVal answers),
                                   "boot": what a reset release starts,
                                   "bootloader" (default) or "firmware"
  {"cmd": "fault", "channel": "control"|"diag", "kind": K,
   "after": N, "count": C, "parameter": P, "delay_ms": D}
      applies to the channel's requests (of parameter P only, when given)
      once N of them have passed, C times (default for ever). K: "silence",
      "wrong_sequence", "wrong_type", "short", "nak" (SetVal refused),
      "delay" (the answer D ms late; with another kind, D delays that
      kind's answer), "reboot" (back to the boot loader,
      unannounced; the request is not answered)
  {"cmd": "clear_faults"}
  {"cmd": "send", "ethertype": E, "hex": H}  sends a payload to the host
  {"cmd": "stop"}
"""

import argparse
import hashlib
import heapq
import json
import socket
import struct
import sys
import time

import zmq

CHIP_MAC = bytes([6, 5, 4, 3, 2, 1])
CONTROL, DIAG = 0x8889, 0x888A
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

GET_SIZES = {10: 1, 12: 4, 16: 239, 17: 100, 19: 16, 28: 1, 32: 40, 41: 38, 43: 36}
IDLE, HANDSHAKE, TRAINING, SHOWTIME, DISABLED = 0, 1, 2, 3, 6


class Chip:
    def __init__(self, interface, control, power="off", port_open=False):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((interface, 0))
        self.context = zmq.Context.instance()
        self.control = self.context.socket(zmq.REP)
        self.control.setsockopt(zmq.LINGER, 0)
        self.control.bind(control)
        self.frames = []
        self.timers = []  # heap of (due, sequence, function)
        self.sequence = 0
        self.faults = {"control": [], "diag": []}
        self.script = {"handshake_ms": 300, "training_ms": 300, "showtime_ms": 300,
                       "version": "TRI-SIM 1.2.3", "values": {}, "boot": "bootloader"}
        self.port_open = port_open
        self.host = b"\xff" * 6
        self.running = True
        self.reset()
        self.power = power

    # ---- state

    def reset(self):
        self.power = "off"
        self.params = {}
        self.image = bytearray()
        self.image_size = 0
        self.mask_a, self.mask_b, self.profile, self.extphy = 2, 2, 0xD0, b""
        self.debug = False
        self.resyncs = 0
        self.line = DISABLED
        self.line_epoch = 0
        self.timers = []

    def at(self, ms, function):
        self.sequence += 1
        heapq.heappush(self.timers, (time.monotonic() + ms / 1000.0, self.sequence, function))

    # ---- the wire

    def send(self, ethertype, payload, to):
        if not self.port_open:
            return
        payload = payload + bytes(max(0, 46 - len(payload)))
        self.sock.send(to + CHIP_MAC + struct.pack(">H", ethertype) + payload)

    def received(self, frame, address):
        if address[2] == PACKET_OUTGOING or len(frame) < 14:
            return
        if frame[0:6] != CHIP_MAC:
            return
        ethertype = struct.unpack(">H", frame[12:14])[0]
        if ethertype not in (CONTROL, DIAG):
            return
        payload = frame[14:]
        self.frames.append({"t": time.monotonic(), "ethertype": ethertype, "hex": payload.hex()})
        if not self.port_open or self.power == "off":
            return
        self.host = frame[6:12]
        if self.power == "bootloader":
            if ethertype == CONTROL:
                self.boot_loader(payload)
            return
        if ethertype == CONTROL:
            self.control_request(payload)
        else:
            self.diag_request(payload)

    # ---- faults

    def fault_for(self, channel, parameter):
        for fault in self.faults[channel]:
            if fault.get("parameter") is not None and fault["parameter"] != parameter:
                continue
            if fault.get("after", 0) > 0:
                fault["after"] -= 1
                continue
            if fault.get("count") is not None:
                if fault["count"] <= 0:
                    continue
                fault["count"] -= 1
            return fault
        return None

    def answer(self, channel, ethertype, payload, fault):
        """Sends payload, as the fault (if any) has it."""
        kind = fault["kind"] if fault else None
        if kind == "silence":
            return
        if kind == "reboot":
            self.reset()
            self.power = "bootloader"
            return
        if kind == "short":
            payload = payload[:4]
        if kind == "delay" or (fault and fault.get("delay_ms")):
            host = self.host
            self.at(fault.get("delay_ms") or 1000, lambda: self.send(ethertype, payload, host))
            return
        self.send(ethertype, payload, self.host)

    # ---- boot loader

    def boot_loader(self, payload):
        if len(payload) >= 6 and payload[0] == 0x01:
            self.image_size = struct.unpack(">I", payload[2:6])[0]
            self.image = bytearray()
            self.send(CONTROL, b"\x03" + struct.pack(">I", 0xFFFFFFFF) + b"\x00", self.host)
        elif len(payload) >= 9 and payload[0] == 0x02:
            offset, n = struct.unpack(">II", payload[1:9])
            data = payload[9:9 + n]
            if offset == len(self.image) and len(data) == n:
                self.image += data
            self.send(CONTROL, b"\x03" + struct.pack(">I", len(self.image)) + b"\x00", self.host)
            if self.image_size and len(self.image) >= self.image_size:
                self.power = "firmware"

    # ---- firmware, control

    def get_value(self, parameter):
        size = GET_SIZES.get(parameter)
        scripted = self.script["values"].get(str(parameter))
        if scripted is not None:
            return bytes.fromhex(scripted)
        if parameter == 32:
            return self.script["version"].encode("latin-1")[:40].ljust(40, b"\x00")
        if parameter == 16:
            return self.line_record()
        if parameter == 10:
            return bytes([2 if self.vdsl() else 1])
        if parameter == 12:
            return bytes([self.profile_index()]) + bytes(3)
        return bytes(size) if size else None

    def control_request(self, payload):
        if len(payload) < 9 or payload[0] not in (5, 7):
            return
        sequence = struct.unpack(">H", payload[3:5])[0]
        parameter = struct.unpack(">I", payload[5:9])[0]
        fault = self.fault_for("control", parameter)
        kind = fault["kind"] if fault else None
        if kind == "wrong_sequence":
            sequence = (sequence + 1) & 0xFFFF
        if payload[0] == 5:
            value = self.get_value(parameter)
            if value is None:
                return
            body = struct.pack(">I", parameter) + value
            kind_code = 8 if kind == "wrong_type" else 6
        else:
            length = struct.unpack(">H", payload[1:3])[0]
            value = payload[9:5 + length]
            ack = 1 if kind == "nak" else 0
            if ack == 0:
                self.params[parameter] = value
                if parameter == 29:
                    self.line_enable(value[:1] == b"\x01")
            body = bytes([ack])
            kind_code = 6 if kind == "wrong_type" else 8
        reply = bytes([kind_code]) + struct.pack(">HH", len(body), sequence) + body
        self.answer("control", CONTROL, reply, fault)

    # ---- firmware, diagnostic

    def diag_request(self, payload):
        if len(payload) < 14 or payload[0:4] != b"#tr#":
            return
        operation, code, length = struct.unpack(">HHI", payload[4:12])
        data = payload[14:14 + length]
        fault = self.fault_for("diag", code)
        kind = fault["kind"] if fault else None
        if code == 43 and len(data) >= 8:
            self.mask_a, self.mask_b = struct.unpack(">II", data[:8])
        elif code == 46 and data:
            self.profile = data[0]
        elif code == 50:
            self.extphy = bytes(data)
        elif code == 17:
            self.resyncs += 1
            if self.line != DISABLED:
                self.train()
        elif code == 2 and data:
            self.debug = data[0] == 1
        if kind == "wrong_type":
            code ^= 0x40
        self.answer("diag", DIAG, self.diag_packet(code, bytes(data)), fault)

    def diag_packet(self, code, data):
        return b"#tr#" + struct.pack(">HHIH", 1, code, len(data), 0) + data

    def debug_text(self, text):
        if self.debug and self.power == "firmware":
            self.send(DIAG, self.diag_packet(2, text.encode("latin-1")), self.host)

    # ---- the line

    def vdsl(self):
        return (self.mask_b & 0x7) != 0

    def profile_index(self):
        for index in range(7, -1, -1):
            if self.profile & (1 << index):
                return index
        return 0

    def line_record(self):
        record = bytearray(239)
        if self.vdsl():
            record[0] = {1: 0x01, 2: 0x02, 4: 0x04}.get(self.mask_b & -self.mask_b & 0x7, 0x01)
            record[1] = 6
            down, up = 100000, 40000
        else:
            record[0] = 0x01
            record[1] = 5 if self.mask_b & 0x10000 else 3
            down, up = 24000, 1000
        record[2] = self.line
        record[4] = 1
        if self.line == SHOWTIME:
            struct.pack_into(">II", record, 13, down, up)
        return bytes(record)

    def line_enable(self, on):
        if not on:
            self.line = DISABLED
            self.line_epoch += 1
            return
        if self.line == DISABLED:
            self.train()

    def train(self):
        self.line_epoch += 1
        epoch = self.line_epoch
        self.line = IDLE
        self.debug_text("<HS> idle")

        def step(state, text):
            def go():
                if epoch == self.line_epoch and self.power == "firmware":
                    self.line = state
                    self.debug_text(text)
            return go
        t = self.script["handshake_ms"]
        self.at(t, step(HANDSHAKE, "<HS> send R-TONES-REQ"))
        t += self.script["training_ms"]
        self.at(t, step(TRAINING, "<HS> recv C-MSG1"))
        t += self.script["showtime_ms"]
        self.at(t, step(SHOWTIME, "<HS> showtime"))

    # ---- control

    def state(self):
        return {"power": self.power, "port": self.port_open, "line": self.line,
                "params": {str(k): v.hex() for k, v in self.params.items()},
                "masks": [self.mask_a, self.mask_b], "profile": self.profile, "extphy": self.extphy.hex(),
                "debug": self.debug, "resyncs": self.resyncs, "image_size": len(self.image),
                "image_md5": hashlib.md5(bytes(self.image)).hexdigest()}

    def handle(self, request):
        cmd = request.get("cmd")
        if cmd == "power":
            state = request["state"]
            if state in ("off", "bootloader"):
                port = self.port_open
                self.reset()
                self.port_open = port
            if state == "bootloader":
                state = self.script["boot"]
            self.power = state
        elif cmd == "port":
            self.port_open = bool(request["open"])
        elif cmd == "frames":
            return {"frames": self.frames}
        elif cmd == "clear":
            self.frames = []
        elif cmd == "state":
            return self.state()
        elif cmd == "image":
            return {"hex": bytes(self.image).hex()}
        elif cmd == "script":
            for key in ("handshake_ms", "training_ms", "showtime_ms", "version", "boot"):
                if key in request:
                    self.script[key] = request[key]
            if "values" in request:
                self.script["values"].update(request["values"])
        elif cmd == "fault":
            fault = {k: request.get(k) for k in ("kind", "parameter", "delay_ms")}
            fault["after"] = int(request.get("after", 0))
            fault["count"] = request.get("count")
            self.faults[request.get("channel", "control")].append(fault)
        elif cmd == "clear_faults":
            self.faults = {"control": [], "diag": []}
        elif cmd == "send":
            self.send(int(request["ethertype"]), bytes.fromhex(request["hex"]), getattr(self, "host", b"\xff" * 6))
        elif cmd == "stop":
            self.running = False
        else:
            return {"error": "unknown command"}
        return {"ok": True}

    def run(self):
        poller = zmq.Poller()
        poller.register(self.sock.fileno(), zmq.POLLIN)
        poller.register(self.control, zmq.POLLIN)
        while self.running:
            wait = 200
            if self.timers:
                wait = min(wait, max(0, int((self.timers[0][0] - time.monotonic()) * 1000) + 1))
            ready = dict(poller.poll(wait))
            while self.timers and self.timers[0][0] <= time.monotonic():
                heapq.heappop(self.timers)[2]()
            if self.sock.fileno() in ready:
                frame, address = self.sock.recvfrom(2048)
                self.received(frame, address)
            if self.control in ready:
                try:
                    reply = self.handle(json.loads(self.control.recv()))
                except Exception as error:  # a bad control request is the test's fault
                    reply = {"error": str(error)}
                self.control.send(json.dumps(reply).encode())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interface", default="eth1-peer")
    parser.add_argument("--control", required=True, help="control endpoint, e.g. ipc:///tmp/x/chip.ipc")
    parser.add_argument("--ready", help="file written once the sockets are bound")
    parser.add_argument("--power", default="off", choices=("off", "bootloader", "firmware"))
    parser.add_argument("--port-open", action="store_true")
    args = parser.parse_args(argv)
    chip = Chip(args.interface, args.control, args.power, args.port_open)
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("ready\n")
    chip.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
