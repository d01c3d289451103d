#!/usr/bin/env python3
"""A parent process for the comm channel tests.

Listens on 127.0.0.1 (on the port given, or with "--port 0" on one the
system picks, which "--port-file" receives), accepts one connection and plays a scenario (a JSON
list of steps) against it. Every byte the client sends is appended to the
record file as it arrives; one line per event goes to the log file. The
channel's layout is read here with Python's struct, independently of the
code under test: a block is a 32-bit little-endian count and that many bytes;
a message is a header block of 52 bytes and, when the header's payload size
(offset 44) is not 0, a payload block.

Steps:
  {"op": "handshake", "type": 0}        read the 0x7000 header block, answer
                                         a header block of the given type
  {"op": "reply", "expect": T, "type": 0x7001, "param1": 0, "flags": 2,
   "id": N}                              read one message (of type T when
                                         given) and answer it with a reply
                                         (id: the request's unless given)
  {"op": "read", "count": N}             read N messages
  {"op": "hold", "count": N, "type": 0x7001, "param1": 0, "pause_ms": 0}
                                         read N requests, log "held N", wait,
                                         then answer them all, the last first
  {"op": "send", "type": T, "param1": 0, "param2": 0, "flags": 0, "id": 0,
   "size": S, "payload": "hex"}          send a message; a payload block goes
                                         only with "payload" (size: the
                                         announced size, default its length)
  {"op": "raw", "hex": "..."}           send raw bytes
  {"op": "sleep", "ms": N}
  {"op": "close"}                        close the connection and end
  {"op": "wait_eof", "ms": N}           wait for the client to close: logs
                                         "eof" or "no-eof"
After the last step the parent reads until the client closes (at most 30 s).
"""

import json
import os
import socket
import struct
import sys
import time

HEADER = 52


class Parent:
    def __init__(self, conn, record, log):
        self.conn = conn
        self.record = record
        self.log = log
        self.buffer = b""

    def note(self, text):
        self.log.write(text + "\n")
        self.log.flush()

    def fill(self, count, timeout):
        """Reads until `count` bytes are buffered; False at EOF or time-out."""
        end = time.monotonic() + timeout
        while len(self.buffer) < count:
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.conn.settimeout(left)
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                return False
            except OSError:
                return False
            if not chunk:
                return False
            self.record.write(chunk)
            self.record.flush()
            self.buffer += chunk
        return True

    def take(self, count, timeout):
        if not self.fill(count, timeout):
            return None
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_block(self, timeout=15.0):
        raw = self.take(4, timeout)
        if raw is None:
            return None
        (count,) = struct.unpack("<I", raw)
        return self.take(count, timeout)

    def read_message(self, timeout=15.0):
        header = self.read_block(timeout)
        if header is None:
            return None
        if len(header) != HEADER:
            self.note("short-header %d" % len(header))
            return None
        fields = struct.unpack("<BBHHHII20sIIII", header)
        message = {
            "order": fields[0], "flags": fields[1], "type": fields[3],
            "param1": fields[5], "param2": fields[6], "id": fields[8],
            "source": fields[9], "size": fields[10], "reference": fields[11],
            "payload": b"",
        }
        if message["size"] != 0:
            payload = self.read_block(timeout)
            if payload is None:
                return None
            message["payload"] = payload
        self.note("message type=0x%04x flags=%d id=%d p1=%d p2=%d size=%d payload=%s"
                  % (message["type"], message["flags"], message["id"], message["param1"],
                     message["param2"], message["size"], message["payload"].hex()))
        return message

    def send_header(self, type_, param1=0, param2=0, flags=0, id_=0, size=0, payload=None):
        header = struct.pack("<BBHHHII20sIIII", 0, flags, 0, type_, 0, param1, param2,
                             b"\0" * 20, id_, 0, size, 0)
        data = struct.pack("<I", HEADER) + header
        if payload is not None:
            data += struct.pack("<I", len(payload)) + payload
        self.conn.sendall(data)


def run(parent, steps):
    for step in steps:
        op = step["op"]
        if op == "handshake":
            message = parent.read_block()
            if message is None or len(message) != HEADER:
                parent.note("no-handshake")
                return 3
            (type_,) = struct.unpack_from("<H", message, 4)
            parent.note("handshake type=0x%04x" % type_)
            parent.send_header(step.get("type", 0))
        elif op == "reply":
            message = parent.read_message()
            if message is None:
                parent.note("no-message")
                return 3
            if "expect" in step and message["type"] != step["expect"]:
                parent.note("unexpected type=0x%04x" % message["type"])
                return 3
            parent.send_header(step.get("type", 0x7001), step.get("param1", 0), 0,
                               step.get("flags", 2), step.get("id", message["id"]))
        elif op == "read":
            for _ in range(step.get("count", 1)):
                if parent.read_message() is None:
                    parent.note("no-message")
                    return 3
        elif op == "hold":
            held = []
            for _ in range(step["count"]):
                message = parent.read_message()
                if message is None:
                    parent.note("no-message")
                    return 3
                held.append(message)
            parent.note("held %d" % len(held))
            time.sleep(step.get("pause_ms", 0) / 1000.0)
            for message in reversed(held):
                parent.send_header(step.get("type", 0x7001), step.get("param1", 0), 0, 2,
                                   message["id"])
            parent.note("answered %d" % len(held))
        elif op == "send":
            payload = bytes.fromhex(step["payload"]) if "payload" in step else None
            size = step.get("size", len(payload) if payload is not None else 0)
            parent.send_header(step["type"], step.get("param1", 0), step.get("param2", 0),
                               step.get("flags", 0), step.get("id", 0), size, payload)
            parent.note("sent type=0x%04x" % step["type"])
        elif op == "raw":
            parent.conn.sendall(bytes.fromhex(step["hex"]))
            parent.note("sent raw")
        elif op == "sleep":
            time.sleep(step["ms"] / 1000.0)
        elif op == "close":
            parent.conn.close()
            parent.note("closed")
            return 0
        elif op == "wait_eof":
            got = parent.fill(len(parent.buffer) + 1, step.get("ms", 10000) / 1000.0)
            parent.note("no-eof" if got else "eof")
            if not got:
                return 0
        else:
            parent.note("unknown step " + op)
            return 2
    # Read what else comes until the client closes.
    while parent.fill(len(parent.buffer) + 1, 30.0):
        pass
    parent.note("end")
    return 0


def main():
    args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
    port = int(args["--port"])
    with open(args["--scenario"]) as f:
        steps = json.load(f)
    delay = int(args.get("--delay-ms", "0"))
    # The port is bound at once (0: one the system picks, written to the
    # port file), so that it stays ours during the delay; until the listen,
    # connections to it are refused.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    if "--port-file" in args:
        with open(args["--port-file"] + ".new", "w") as f:
            f.write("%d\n" % listener.getsockname()[1])
        os.rename(args["--port-file"] + ".new", args["--port-file"])
    if delay:
        time.sleep(delay / 1000.0)
    listener.listen(1)
    listener.settimeout(30.0)
    with open(args["--log"], "a") as log, open(args["--record"], "ab") as record:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            log.write("no-client\n")
            return 4
        listener.close()
        log.write("accepted\n")
        log.flush()
        return run(Parent(conn, record, log), steps)


if __name__ == "__main__":
    sys.exit(main())
