#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/. Each seed is named for what it holds.

Usage: fuzz/make_seeds.py    (rewrites every seed; the formats are described in each target)
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

HELLO, OPEN, DATA, FIN, RESET, CREDIT, EXIT, ACK = range(1, 9)


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- fuzz_dispatch: header, then the inbound frame stream ---

def frame(type_, id_, payload=b"", length=None):
    return struct.pack(">BII", type_, id_, len(payload) if length is None else length) + payload


def credit(id_, v):
    return frame(CREDIT, id_, struct.pack(">I", v))


LIVE, BUSY, QUIET = 0, 1, 2
FORWARD, TWO = 4, 8


def dispatch_header(flags, end=0, conns=((125, 0),)):
    out = bytes([flags, end])
    for send_first, queue in conns:
        out += bytes([send_first, queue])
    return out


def dispatch_seeds():
    one = ((125, 0),)  # the client sent 1000 bytes first: 1000 bytes of credit can come back
    two = ((125, 0), (10, 0))
    write("dispatch", "live-data-credit-fin-then-data",
          dispatch_header(LIVE, conns=one) + frame(DATA, 1, b"hello") + credit(1, 600)
          + frame(DATA, 1, b"world" * 20) + frame(FIN, 1) + frame(DATA, 1, b"late"))
    write("dispatch", "live-two-reset-dropped-exit",
          dispatch_header(LIVE | TWO | 0x30, conns=two) + frame(DATA, 1, b"a" * 300)
          + frame(DATA, 2, b"b" * 70) + credit(2, 80) + frame(RESET, 1) + frame(DATA, 1, b"gone")
          + frame(CREDIT, 1, b"\0\0\0\1") + frame(EXIT, 0, b"x") + frame(HELLO, 0)
          + frame(ACK, 0, bytes(8)) + frame(200, 9) + frame(EXIT, 0))
    write("dispatch", "busy-two-data-eof-with-last-bytes",
          dispatch_header(BUSY | TWO | 0x50, end=2, conns=two)
          + b"".join(frame(DATA, 1 + i % 2, bytes([i]) * (50 + i)) for i in range(20))
          + frame(DATA, 1, b""), )
    write("dispatch", "busy-credit-overflow",
          dispatch_header(BUSY, conns=one) + credit(1, 999) + credit(1, 1) + credit(1, 1))
    write("dispatch", "quiet-full-window-overflow",
          dispatch_header(QUIET, conns=((0, 0xFF),)) + frame(DATA, 1, b"") + frame(DATA, 1, b"!"))
    write("dispatch", "quiet-window-edge",
          dispatch_header(QUIET, conns=((0, 0xFE),)) + frame(DATA, 1, bytes(512))
          + frame(DATA, 1, bytes(1)))
    write("dispatch", "quiet-fin-twice",
          dispatch_header(QUIET | TWO, conns=((1, 3), (0, 0))) + frame(FIN, 2) + frame(FIN, 2))
    write("dispatch", "forward-reset-ends",
          dispatch_header(LIVE | FORWARD, conns=one) + frame(DATA, 1, b"bye") + frame(RESET, 1)
          + frame(DATA, 1, b"never read"))
    write("dispatch", "bad-fin", dispatch_header(LIVE, conns=one) + frame(FIN, 1, b"x"))
    write("dispatch", "bad-reset", dispatch_header(QUIET, conns=one) + frame(RESET, 1, b"x"))
    write("dispatch", "bad-credit", dispatch_header(LIVE, conns=one)
          + frame(CREDIT, 1, b"\0\0\1"))
    write("dispatch", "credit-zero", dispatch_header(QUIET, conns=one) + credit(1, 0))
    write("dispatch", "unknown-type", dispatch_header(BUSY, conns=one) + frame(OPEN, 1))
    write("dispatch", "oversized", dispatch_header(LIVE, conns=one)
          + frame(DATA, 1, length=65537) + b"payload never read")
    write("dispatch", "read-error-mid-header", dispatch_header(LIVE | 0x20, end=1, conns=one)
          + frame(DATA, 1, b"ok") + frame(DATA, 1, b"cut")[:5])


# --- fuzz_packets: header, then operations that build the raw packet stream ---

def packets_header(pieces=0, reads=3, end=0, ack=0, seed=7):
    return bytes([pieces, reads, end, ack, seed])


def op(code, *fields):
    return bytes([code]) + b"".join(fields)


def u16(v):
    return struct.pack(">H", v)


NEXT, NEAR, RESEND, FOREIGN, PROBE, RAW, DAMAGED, OVERLONG, EMPTY, BURST, NO_TRAILER = range(11)


def near(delta, ahead):
    return u16(delta) + bytes([1 if ahead else 0])


def packets_seeds():
    write("packets", "in-order",
          packets_header(pieces=3) + op(NEXT, b"\x05") + op(NEXT, b"\x3f") + op(NEXT, b"\x01"))
    write("packets", "gap-then-fill-and-replay",
          packets_header(pieces=1, reads=1) + op(NEXT, b"\x0a") + op(NEAR, near(20, True), b"\x08")
          + op(NEXT, b"\x14") + op(NEXT, b"\x08") + op(RESEND, u16(0)) + op(RESEND, u16(1)))
    write("packets", "burst-past-history-then-replay-first",
          packets_header(pieces=7, reads=4) + op(BURST, b"\xff", b"\x00") + op(NEXT, b"\x01")
          + op(RESEND, u16(1)) + op(RESEND, u16(0)))
    write("packets", "damaged-kinds",
          packets_header(pieces=5, reads=2)
          + op(DAMAGED, b"\x10", b"\x00", u16(9), b"\x40") + op(DAMAGED, b"\x10", b"\x01", u16(20))
          + b"".join(op(DAMAGED, b"\x10", bytes([k])) for k in (2, 3, 4))
          + op(DAMAGED, b"\x10", b"\x05", b"\x0c")
          + op(NEXT, b"\x10"))
    write("packets", "overlong-then-valid",
          packets_header(pieces=8, reads=5) + op(OVERLONG, b"\x07", b"\x00")
          + op(OVERLONG, b"\x08", b"\x01") + op(NEXT, b"\x20"))
    write("packets", "probe-empty-raw",
          packets_header(reads=0x80) + op(PROBE, bytes(8)) + op(EMPTY, b"\x02")
          + op(RAW, b"\x04", b"\x02\x01\x01\x00") + op(PROBE, b"\xff" * 8) + op(NEXT, b"\x02"))
    write("packets", "foreign-replay-conflicts",
          packets_header(end=1) + op(NEXT, b"\x10") + op(NEXT, b"\x10")
          + op(FOREIGN, near(16, False), b"\x10", b"A" * 16))
    write("packets", "ack-write-fails",
          packets_header(ack=202) + op(NEXT, b"\x04") + op(PROBE, bytes(8)) + op(NEXT, b"\x04"))
    write("packets", "largest-payload",
          packets_header(pieces=9, reads=6, end=2) + op(NEXT, b"\xc0") + op(NEXT, b"\xc1")
          + op(NO_TRAILER, b"\x80", u16(253)))


# --- fuzz_options: arguments separated by NUL bytes ---

def options_seeds():
    seeds = {
        "port": [b"-port", b"8080"],
        "all-options": [b"--port=0x1f90", b"-bind", b"0.0.0.0", b"-forward", b"-packets=true"],
        "packets-false-ends-options": [b"-packets", b"false", b"-port", b"8080"],
        "help": [b"-port", b"1", b"-h"],
        "bad-port": [b"-port=abc"],
        "undefined": [b"-x"],
        "bad-syntax": [b"---port=1"],
        "bad-bool": [b"-packets=maybe"],
        "needs-argument": [b"-port"],
        "octal-and-rest": [b"-port=0o17620", b"-bind=127.0.0.1", b"--", b"-junk"],
        "out-of-range": [b"-port=-9223372036854775809"],
        "lowest-port-value": [b"-port", b"-9223372036854775808"],
        "highest-valid-port": [b"-port=65535", b"-bind", b"0.0.0.0"],
        "lowest-invalid-port": [b"-port", b"0x1_0000", b"-bind=127.0.0.1", b"-port=65536"],
        "quoted-bind": [b"-bind=\xff\xfe\x01\"\\\xc2\x85\xe2\x82\xac", b"-port=8_080"],
    }
    for name, args in seeds.items():
        write("options", name, b"\0".join(args))


if __name__ == "__main__":
    dispatch_seeds()
    packets_seeds()
    options_seeds()
