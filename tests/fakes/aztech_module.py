#!/usr/bin/python3
"""A stand-in for the Aztech module's control program on its TCP port.

Listens on --host:--port. On every accepted connection it sends the hello
packet ('h', length 0) unless --no-hello is given, then cuts what it reads
into packets (an opcode byte, a 16-bit big-endian payload length, the
payload). It answers 'v' with an 'r' packet "B<--version>" and an empty
'f' packet, and every other request with an empty 'f' packet.

Each event is one line appended to --record, flushed at once:
  listen             the port is open
  connect <n>        connection n accepted (counted from 1)
  rx <n> <hex>       a whole packet received on connection n
  close <n>          connection n closed by the peer
The process ends after --lifetime seconds, or on SIGTERM.
"""

import argparse
import selectors
import signal
import socket
import struct
import sys
import time


def packet(opcode, payload=b""):
    return bytes([ord(opcode)]) + struct.pack(">H", len(payload)) + payload


class Module:
    def __init__(self, args):
        self.args = args
        self.record = open(args.record, "a", buffering=1)
        self.selector = selectors.DefaultSelector()
        self.count = 0
        self.buffers = {}

    def note(self, line):
        self.record.write(line + "\n")

    def accept(self, listener):
        conn, _ = listener.accept()
        self.count += 1
        self.buffers[conn] = (self.count, b"")
        self.selector.register(conn, selectors.EVENT_READ, self.read)
        self.note("connect %d" % self.count)
        if not self.args.no_hello:
            conn.sendall(packet("h"))

    def read(self, conn):
        number, pending = self.buffers[conn]
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.selector.unregister(conn)
            del self.buffers[conn]
            conn.close()
            self.note("close %d" % number)
            return
        pending += data
        while len(pending) >= 3:
            length = struct.unpack(">H", pending[1:3])[0]
            if len(pending) < 3 + length:
                break
            whole, pending = pending[: 3 + length], pending[3 + length :]
            self.note("rx %d %s" % (number, whole.hex()))
            if whole[0:1] == b"v":
                conn.sendall(packet("r", b"B" + self.args.version.encode()) + packet("f"))
            else:
                conn.sendall(packet("f"))
        self.buffers[conn] = (number, pending)

    def run(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.args.host, self.args.port))
        listener.listen(4)
        self.selector.register(listener, selectors.EVENT_READ, self.accept)
        self.note("listen")
        end = time.monotonic() + self.args.lifetime
        while time.monotonic() < end:
            for key, _ in self.selector.select(timeout=0.1):
                key.data(key.fileobj)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--version", default="770")
    parser.add_argument("--no-hello", action="store_true")
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Module(args).run()


if __name__ == "__main__":
    main()
