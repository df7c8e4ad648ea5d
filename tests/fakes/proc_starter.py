#!/usr/bin/python3
"""A stand-in for the process-starter daemon, for tests.

It listens on the AF_UNIX stream socket "/tmp/proc-skt" (or --socket) and
serves one connection at a time. Every record either way is 262 bytes, with
32-bit integers in host byte order:
  request  's' (start) or 'd' (cancel), a reserved byte, the request id,
           then for a start the command line ended by a zero byte;
  answer   'a' (acknowledge), a reserved byte, the id, the child's pid;
           'r' (result), a reserved byte, the id, failure code, status.

How it answers each start request is set by --mode:
  run      runs "/bin/sh -c <command>", acknowledges with the child's pid and
           answers the child's exit status (-1 when a signal ended it);
  ack      acknowledges with pid 4242 and never answers;
  silent   never answers;
  fail:N   acknowledges with pid 4242, then answers failure code N, status 0;
  drop     acknowledges with pid 4242, then closes the connection.
With --noise every answer is preceded by a record of an unknown kind, a
result for an id nobody asked for and an acknowledgement for id 0, and the
acknowledgement itself is sent in two pieces.

--uid N drops to that user (and group) before the socket is made.

Events go to the --log file, one line each, flushed at once:
  "listening", "connected", "closed", "s <id> <command>" (a newline of the
  command shown as \\n), "d <id>", "child <pid>".

Run: proc_starter.py --log FILE [--mode MODE] [--noise] [--uid N] [--socket PATH]
"""

import argparse
import os
import socket
import struct
import subprocess
import time

RECORD = 262
FAKE_PID = 4242


def record(kind, rid, *values):
    body = struct.pack("=cxI", kind, rid) + b"".join(struct.pack("=i", v) for v in values)
    return body + bytes(RECORD - len(body))


class Starter:
    def __init__(self, log, mode, noise):
        self.log = log
        self.mode = mode
        self.noise = noise

    def event(self, text):
        self.log.write(text + "\n")
        self.log.flush()

    def answer(self, conn, data):
        if self.noise:
            conn.sendall(record(b"x", 0) + record(b"r", 0xFFFF0000, 7, 0) + record(b"a", 0, 999))
        conn.sendall(data)

    def acknowledge(self, conn, rid, pid):
        data = record(b"a", rid, pid)
        if self.noise:
            self.answer(conn, data[:5])
            time.sleep(0.05)
            conn.sendall(data[5:])
        else:
            self.answer(conn, data)

    def start(self, conn, rid, command):
        """Serves one start request; False when the connection is to close."""
        if self.mode == "silent":
            return True
        if self.mode == "run":
            child = subprocess.Popen(["/bin/sh", "-c", command])
            self.event("child %d" % child.pid)
            self.acknowledge(conn, rid, child.pid)
            status = child.wait()
            self.answer(conn, record(b"r", rid, 0, status if status >= 0 else -1))
            return True
        self.acknowledge(conn, rid, FAKE_PID)
        if self.mode == "drop":
            return False
        if self.mode.startswith("fail:"):
            self.answer(conn, record(b"r", rid, int(self.mode[5:]), 0))
        return True

    def serve(self, conn):
        pending = b""
        while True:
            data = conn.recv(RECORD)
            if not data:
                return
            pending += data
            while len(pending) >= RECORD:
                rec, pending = pending[:RECORD], pending[RECORD:]
                kind, rid = struct.unpack_from("=cxI", rec)
                if kind == b"s":
                    command = rec[6:].split(b"\0", 1)[0].decode("latin-1")
                    self.event("s %d %s" % (rid, command.replace("\n", "\\n")))
                    if not self.start(conn, rid, command):
                        return
                elif kind == b"d":
                    self.event("d %d" % rid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", default="run")
    parser.add_argument("--noise", action="store_true")
    parser.add_argument("--uid", type=int)
    parser.add_argument("--socket", default="/tmp/proc-skt")
    args = parser.parse_args()

    log = open(args.log, "a")
    if args.uid is not None:
        os.setgroups([])
        os.setgid(args.uid)
        os.setuid(args.uid)
    starter = Starter(log, args.mode, args.noise)

    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(4)
    starter.event("listening")
    while True:
        conn, _ = server.accept()
        starter.event("connected")
        try:
            starter.serve(conn)
        except OSError:
            pass
        conn.close()
        starter.event("closed")


if __name__ == "__main__":
    main()
