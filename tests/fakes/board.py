"""A simulated board-support service ("BSP") for the simulated bus.

The board has three supply rails, "3V3", "1V2" and "12V". Each is Off (1)
until SetMode On, then Powering up (2) for `polls` GetState requests, then
On (3); after SetMode Off it is Powering down (4) for `polls` requests, then
Off. Requests (elements 0 and 1, looked up in Board.handlers):
  "Tarrow" "<rail>PowerGetState"      -> [state]
  "Tarrow" "<rail>PowerSetMode" mode  -> [true]
  "Tarrow" "TurnOffAllPower"          -> [true], every rail Off at once
  "Triductor" "ResetModule" hold      one-way: false starts the chip's boot
                                      loader, true turns the chip off
  "Tarrow" "EnableEthernet" on        one-way: opens or closes the chip's port
One-way requests (correlator 0) are acted on and never answered; any other
request gets [false]. Every request is recorded with its time.

The bus routes requests to "BSP" here (bus.py) and hands these control
requests of its control socket to Board.control:
  {"cmd": "board_log"}   -> {"log": [{"t": seconds, "elements": [...],
                              "oneway": bool}, ...]}
  {"cmd": "board_clear"} -> clears the log
  {"cmd": "board_state"} -> {"rails": {"3V3": state, ...}}
  {"cmd": "rail", "rail": R, "state": S, "polls": N, "fault": F,
   "after": N, "count": C}
      sets rail R: its state now, the polls a transition lasts (default 2),
      and a fault that applies once `after` further GetState requests of
      that rail have been answered, for C of them (default: for ever). F: "none"; "unknown" (GetState answers
      0); "stuck" (a SetMode On leaves it Powering up); "drop" (an On rail
      turns Off); "malformed" (GetState answers ["bad"]); "silent"
      (GetState is not answered). A drop happens once.
  {"cmd": "board_chip", "endpoint": E}
      the simulated chip's control endpoint (tests/fakes/chip.py), told of
      resets and of the Ethernet port; also --chip of bus.py.
"""

import json
import threading
import time

import zmq

UNKNOWN, OFF, POWERING_UP, ON, POWERING_DOWN = 0, 1, 2, 3, 4
RAILS = ("3V3", "1V2", "12V")


class Rail:
    def __init__(self, name):
        self.name = name
        self.state = OFF
        self.polls = 2
        self.left = 0
        self.fault = "none"
        self.after = 0
        self.count = None

    def fault_active(self):
        return self.fault != "none" and self.after <= 0

    def set_mode(self, mode):
        if mode == 1:
            if self.state in (OFF, POWERING_DOWN):
                self.state, self.left = POWERING_UP, self.polls
        elif self.state in (ON, POWERING_UP):
            self.state, self.left = POWERING_DOWN, self.polls

    def poll(self):
        """The answer to one GetState: a list, or None for no answer."""
        if self.after <= 0 and self.count is not None and self.fault != "none":
            self.count -= 1
            if self.count < 0:
                self.fault, self.count = "none", None
        if self.after > 0:
            self.after -= 1
        elif self.fault == "unknown":
            return [UNKNOWN]
        elif self.fault == "malformed":
            return ["bad"]
        elif self.fault == "silent":
            return None
        elif self.fault == "drop" and self.state == ON:
            # Once: the rail can be switched on again.
            self.state, self.fault = OFF, "none"
        if self.state in (POWERING_UP, POWERING_DOWN):
            stuck = self.state == POWERING_UP and self.fault == "stuck" and self.fault_active()
            if self.left > 0:
                self.left -= 1
            elif not stuck:
                self.state = ON if self.state == POWERING_UP else OFF
        return [self.state]


class Board:
    def __init__(self, context=None, chip_endpoint=None):
        self.context = context or zmq.Context.instance()
        self.rails = {name: Rail(name) for name in RAILS}
        self.log = []
        self.lock = threading.Lock()
        self.chip_endpoint = chip_endpoint
        self.handlers = {}
        for name in RAILS:
            self.handlers[("Tarrow", name + "PowerGetState")] = self._getter(name)
            self.handlers[("Tarrow", name + "PowerSetMode")] = self._setter(name)
        self.handlers[("Tarrow", "TurnOffAllPower")] = self._all_off
        self.handlers[("Triductor", "ResetModule")] = self._reset
        self.handlers[("Tarrow", "EnableEthernet")] = self._ethernet

    # ---- requests

    def _getter(self, name):
        return lambda elements: self.rails[name].poll()

    def _setter(self, name):
        def set_mode(elements):
            if len(elements) < 3 or not isinstance(elements[2], int):
                return [False]
            self.rails[name].set_mode(elements[2])
            return [True]
        return set_mode

    def _all_off(self, elements):
        for rail in self.rails.values():
            rail.state, rail.left = OFF, 0
        return [True]

    def _reset(self, elements):
        hold = bool(elements[2]) if len(elements) > 2 else True
        self._tell_chip({"cmd": "power", "state": "off" if hold else "bootloader"})
        return None

    def _ethernet(self, elements):
        on = bool(elements[2]) if len(elements) > 2 else False
        self._tell_chip({"cmd": "port", "open": on})
        return None

    def _tell_chip(self, request):
        if not self.chip_endpoint:
            return
        socket = self.context.socket(zmq.REQ)
        socket.setsockopt(zmq.LINGER, 0)
        socket.setsockopt(zmq.RCVTIMEO, 2000)
        socket.setsockopt(zmq.SNDTIMEO, 2000)
        try:
            socket.connect(self.chip_endpoint)
            socket.send(json.dumps(request).encode())
            socket.recv()
        except zmq.ZMQError:
            pass
        finally:
            socket.close()

    def request(self, elements, oneway):
        """Acts on one request; the reply's elements, or None for none."""
        with self.lock:
            self.log.append({"t": time.monotonic(), "elements": list(elements), "oneway": oneway})
        key = tuple(elements[:2]) if len(elements) >= 2 else None
        handler = self.handlers.get(key)
        reply = handler(elements) if handler else [False]
        return None if oneway else reply

    # ---- the test's control

    def control(self, request):
        cmd = request.get("cmd")
        if cmd == "board_log":
            with self.lock:
                return {"log": list(self.log)}
        if cmd == "board_clear":
            with self.lock:
                self.log.clear()
            return {"ok": True}
        if cmd == "board_state":
            return {"rails": {name: rail.state for name, rail in self.rails.items()}}
        if cmd == "rail":
            rail = self.rails[request["rail"]]
            if "state" in request:
                rail.state, rail.left = int(request["state"]), 0
            if "polls" in request:
                rail.polls = int(request["polls"])
            if "fault" in request:
                rail.fault = request["fault"]
            if "after" in request:
                rail.after = int(request["after"])
            if "count" in request:
                rail.count = request["count"]
            return {"ok": True}
        if cmd == "board_chip":
            self.chip_endpoint = request.get("endpoint")
            return {"ok": True}
        return None
