#!/usr/bin/python3
"""A simulated router bus for tests: the message hub, the broadcast
publisher and scriptable services ("ServiceManager", "Interface", "BSP").
"BSP" is the simulated board of board.py until a "script" request for it.

The hub is a ROUTER at "<base>-SERVICEHUB.ipc". Each message a DEALER sends
is an empty frame and a body (source, destination, correlator, reply-of,
elements, as concatenated msgpack objects). The hub forwards the body, after
an empty frame, to the DEALER whose identity is the destination, and
publishes bodies addressed to "-BROADCAST" on the PUB at
"<base>-BROADCAST.ipc". Bodies addressed to a simulated service are answered
by that service's script. Every routed message is recorded.

Tests drive it through a REP control socket at "<base>-FAKECONTROL.ipc" that
takes one JSON object per request and answers one JSON object:
  {"cmd": "records"}                         -> {"records": [...]}
  {"cmd": "clear"}                           -> {"ok": true}
  {"cmd": "script", "service": S, "replies": [R, ...], "default": R,
   "echo": B, "delay_ms": N}
      R is a list of reply elements, or null for no reply. Replies are used
      in order, then the default. With "echo" true the request's elements
      follow the reply's own; with "delay_ms" each reply leaves N ms after
      its request came. Omitted keys keep their values.
  {"cmd": "remove", "service": S}            -> {"ok": true}
      S is no longer simulated: requests to it go nowhere.
  {"cmd": "raw", "destination": D, "frames": [H, ...]} -> {"ok": true}
      sends the frames (hex texts) as they are to the DEALER D.
  {"cmd": "publish", "frames": [H, ...]}     -> {"ok": true}
      publishes the frames (hex texts) as they are.
  {"cmd": "send", "source": S, "destination": D, "correlator": C,
   "replyof": R, "elements": [...]}          -> {"ok": true}
      injects a message as though service S had sent it.
  {"cmd": "broadcast", "source": S, "elements": [...]} -> {"ok": true}
  {"cmd": "stop"}                            -> {"ok": true}
  The board's own requests ("board_log", "rail", ...): see board.py.
Strings in elements are JSON strings; bytes of a received string are shown
as latin-1 text. A record is {"source", "destination", "correlator",
"replyof", "elements", "elements_hex", "hex"} with "hex" the body as it
crossed the hub and "elements_hex" each element's own bytes.

Run as a program: bus.py --base ipc:///tmp/x/ornEndpoint [--ready FILE]
                            [--chip CHIP_CONTROL_ENDPOINT]
"""

import argparse
import heapq
import json
import sys
import threading
import time

import msgpack
import zmq

from board import Board

SERVICE_HUB = "-SERVICEHUB"
BROADCAST = "-BROADCAST"
CONTROL = "-FAKECONTROL"


def endpoint(base, name):
    return base + name + ".ipc"


def _to_wire(value):
    if isinstance(value, str):
        return value.encode("latin-1")
    if isinstance(value, list):
        return [_to_wire(v) for v in value]
    if isinstance(value, dict):
        return {_to_wire(k): _to_wire(v) for k, v in value.items()}
    return value


def _from_wire(value):
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, (list, tuple)):
        return [_from_wire(v) for v in value]
    if isinstance(value, dict):
        return {str(_from_wire(k)): _from_wire(v) for k, v in value.items()}
    return value


def encode(source, destination, correlator, replyof, elements):
    packer = msgpack.Packer(use_bin_type=False, use_single_float=True)
    body = b"".join(packer.pack(_to_wire(x)) for x in (source, destination, correlator, replyof))
    return body + b"".join(packer.pack(_to_wire(e)) for e in elements)


def split(body):
    """Returns the body's objects and each object's own bytes, or None."""
    unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
    unpacker.feed(body)
    objects, pieces, start = [], [], 0
    try:
        for o in unpacker:
            objects.append(_from_wire(o))
            end = unpacker.tell()
            pieces.append(body[start:end])
            start = end
    except Exception:
        return None
    return objects, pieces


def decode(body):
    """Returns (source, destination, correlator, replyof, elements) or None."""
    parts = split(body)
    if parts is None:
        return None
    objects = parts[0]
    if len(objects) < 4:
        return None
    source, destination, correlator, replyof = objects[:4]
    if not isinstance(source, str) or not isinstance(destination, str):
        return None
    if not isinstance(correlator, int) or not isinstance(replyof, int):
        return None
    return source, destination, correlator, replyof, objects[4:]


class Service:
    """A scripted service: replies taken in order, then the default."""

    def __init__(self, name, default=None, target=None):
        self.name = name
        # A simulated device that answers until the service is scripted.
        self.target = target
        self.replies = []
        self.default = default
        self.echo = False
        self.delay_ms = 0

    def answer(self, elements):
        if self.target is not None:
            return self.target.request(elements, False)
        reply = self.replies.pop(0) if self.replies else self.default
        if reply is not None and self.echo:
            reply = list(reply) + list(elements)
        return reply


class Bus:
    def __init__(self, base, context=None):
        self.base = base
        self.context = context or zmq.Context.instance()
        self.records = []
        self.lock = threading.Lock()
        self.board = Board(self.context)
        self.services = {
            "ServiceManager": Service("ServiceManager", [True]),
            "Interface": Service("Interface", [True]),
            "BSP": Service("BSP", [True], self.board),
        }
        self.router = self.context.socket(zmq.ROUTER)
        self.router.setsockopt(zmq.LINGER, 0)
        self.router.setsockopt(zmq.ROUTER_MANDATORY, 0)
        self.router.bind(endpoint(base, SERVICE_HUB))
        self.pub = self.context.socket(zmq.PUB)
        self.pub.setsockopt(zmq.LINGER, 0)
        self.pub.bind(endpoint(base, BROADCAST))
        self.control = self.context.socket(zmq.REP)
        self.control.setsockopt(zmq.LINGER, 0)
        self.control.bind(endpoint(base, CONTROL))
        self.running = True
        self.delayed = []  # heap of (due, sequence, body)
        self.sequence = 0

    def record(self, body):
        decoded = decode(body)
        entry = {"hex": body.hex()}
        if decoded:
            source, destination, correlator, replyof, elements = decoded
            entry.update(source=source, destination=destination, correlator=correlator,
                         replyof=replyof, elements=elements,
                         elements_hex=[p.hex() for p in split(body)[1][4:]])
        with self.lock:
            self.records.append(entry)
        return decoded

    def route(self, body):
        decoded = self.record(body)
        if decoded is None:
            return
        source, destination, correlator, replyof, elements = decoded
        if destination == BROADCAST:
            self.pub.send(body)
            return
        service = self.services.get(destination)
        if service is not None:
            if correlator == 0 and replyof == 0 and service.target is not None:
                service.target.request(elements, True)
            if correlator == 0 or replyof != 0:
                return
            reply = service.answer(elements)
            if reply is None:
                return
            # The reply header answers the request: source and destination
            # swapped, correlator = request's reply-of, reply-of = its correlator.
            answer = encode(destination, source, replyof, correlator, reply)
            if service.delay_ms > 0:
                self.sequence += 1
                heapq.heappush(self.delayed, (time.monotonic() + service.delay_ms / 1000.0, self.sequence, answer))
            else:
                self.route(answer)
            return
        try:
            self.router.send_multipart([destination.encode("latin-1"), b"", body])
        except zmq.ZMQError:
            pass

    def handle_control(self, request):
        cmd = request.get("cmd")
        if cmd == "records":
            with self.lock:
                return {"records": list(self.records)}
        if cmd == "clear":
            with self.lock:
                self.records.clear()
            return {"ok": True}
        if cmd == "script":
            name = request["service"]
            service = self.services.setdefault(name, Service(name))
            service.target = None
            service.replies = list(request.get("replies", []))
            if "default" in request:
                service.default = request["default"]
            if "echo" in request:
                service.echo = bool(request["echo"])
            if "delay_ms" in request:
                service.delay_ms = int(request["delay_ms"])
            return {"ok": True}
        if cmd == "remove":
            self.services.pop(request["service"], None)
            return {"ok": True}
        if cmd == "raw":
            frames = [bytes.fromhex(f) for f in request.get("frames", [])]
            self.router.send_multipart([request["destination"].encode("latin-1")] + frames)
            return {"ok": True}
        if cmd == "publish":
            self.pub.send_multipart([bytes.fromhex(f) for f in request.get("frames", [])])
            return {"ok": True}
        if cmd == "send":
            self.route(encode(request["source"], request["destination"], request.get("correlator", 0),
                              request.get("replyof", 0), request.get("elements", [])))
            return {"ok": True}
        if cmd == "broadcast":
            self.route(encode(request.get("source", "ServiceManager"), BROADCAST, 0, 0,
                              request.get("elements", [])))
            return {"ok": True}
        if cmd == "stop":
            self.running = False
            return {"ok": True}
        answer = self.board.control(request)
        if answer is not None:
            return answer
        return {"error": "unknown command"}

    def run(self, timeout_ms=None):
        """Serves until stopped (or, with timeout_ms, until idle that long)."""
        poller = zmq.Poller()
        poller.register(self.router, zmq.POLLIN)
        poller.register(self.control, zmq.POLLIN)
        while self.running:
            wait = timeout_ms if timeout_ms is not None else 1000
            if self.delayed:
                wait = min(wait, max(0, int((self.delayed[0][0] - time.monotonic()) * 1000) + 1))
            ready = dict(poller.poll(wait))
            while self.delayed and self.delayed[0][0] <= time.monotonic():
                self.route(heapq.heappop(self.delayed)[2])
            if not ready and timeout_ms is not None and not self.delayed:
                break
            if self.router in ready:
                frames = self.router.recv_multipart()
                if len(frames) >= 2:
                    self.route(frames[-1])
            if self.control in ready:
                try:
                    reply = self.handle_control(json.loads(self.control.recv()))
                except Exception as error:  # a bad control request is the test's fault
                    reply = {"error": str(error)}
                self.control.send(json.dumps(reply).encode())

    def close(self):
        for s in (self.router, self.pub, self.control):
            s.close()


class Control:
    """A test's client of the control socket."""

    def __init__(self, base, context=None, timeout_ms=5000):
        self.socket = (context or zmq.Context.instance()).socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, timeout_ms)
        self.socket.connect(endpoint(base, CONTROL))

    def call(self, **request):
        self.socket.send(json.dumps(request).encode())
        return json.loads(self.socket.recv())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", required=True, help="endpoint base, e.g. ipc:///tmp/t/ornEndpoint")
    parser.add_argument("--ready", help="file written once the sockets are bound")
    parser.add_argument("--register-reply", default="true",
                        help="ServiceManager's answer to register: true, false or none")
    parser.add_argument("--chip", help="control endpoint of the simulated chip that the board powers")
    args = parser.parse_args(argv)
    bus = Bus(args.base)
    bus.board.chip_endpoint = args.chip
    bus.services["ServiceManager"].default = {"true": [True], "false": [False], "none": None}[args.register_reply]
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("ready\n")
    try:
        bus.run()
    finally:
        bus.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
