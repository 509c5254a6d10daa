#!/usr/bin/env python3
"""Writes the seed inputs of the chunk fuzz target (tests/fuzz/corpus/chunks): well-formed
conversations under each set-up, so that the fuzzer starts from chunks that get past the
headers. Run by hand when the input format changes:

    python3 tests/fuzz/make_chunks_corpus.py tests/fuzz/corpus/chunks
"""
import struct
import sys
from pathlib import Path

NONE, SIGN, ENCRYPT = 0, 1, 2
RSA_SIZES = 4


def u32(v):
    return struct.pack("<I", v)


def string(s):
    if s is None:
        return struct.pack("<i", -1)
    b = s.encode()
    return struct.pack("<i", len(b)) + b


def request_header(audit=None):
    # null token, time, handle, diagnostics, audit id, time-out, no additional header
    return b"\x00\x00" + struct.pack("<q", 0) + u32(1) + u32(0) + string(audit) + u32(0) + b"\x00\x00\x00"


def body(type_id, rest, audit=None):
    return b"\x01\x00" + struct.pack("<H", type_id) + request_header(audit) + rest


GET_ENDPOINTS = body(428, string("opc.tcp://127.0.0.1:4840/fuzz") + struct.pack("<ii", -1, -1))
OPEN = body(446, u32(0) + u32(0) + u32(1) + struct.pack("<i", 0) + u32(60000))
CLOSE = body(452, b"")
# A Read of the Value of i=2258 (with an index range and an encoding in the first) and a
# Browse of the Objects folder: a client's stream of these is decoded into the last one.
READ_RICH = body(631, struct.pack("<dI", 0, 2) + struct.pack("<i", 1) + b"\x01\x00" + struct.pack("<H", 2258)
                 + u32(13) + string("0:1") + struct.pack("<H", 0) + string("Default Binary"), audit="audit")
READ = body(631, struct.pack("<dI", 0, 0) + struct.pack("<i", 1) + b"\x01\x00" + struct.pack("<H", 2258)
            + u32(13) + string(None) + struct.pack("<H", 0) + string(None))
BROWSE = body(527, b"\x00\x00" + struct.pack("<q", 0) + u32(0) + u32(0) + struct.pack("<i", 1) + b"\x01\x00"
              + struct.pack("<H", 85) + u32(0) + b"\x00\x21" + b"\x01" + u32(0) + u32(63))


def record(word, payload):
    return word + u32(8 + len(payload)) + payload


def hello():
    return record(b"HELF", u32(0) + u32(65536) * 2 + u32(0) * 2 + string("opc.tcp://127.0.0.1:4840/fuzz"))


def opn(seq, req):
    head = u32(0) + string("http://opcfoundation.org/UA/SecurityPolicy#None") + string(None) + string(None)
    return record(b"OPNF", head + u32(seq) + u32(req) + OPEN)


def symmetric(word, seq, req, payload, setup):
    mode, rsa = setup & 3, setup & RSA_SIZES
    block, sig = (384, 384) if rsa else (16, 32)
    plain = u32(seq) + u32(req) + payload
    if mode == ENCRYPT:
        extra = 1 if sig > 256 else 0
        p = block - (len(plain) + 1 + extra + sig) % block
        p = p % block
        plain += bytes([p & 0xFF]) * (p + 1) + (bytes([p >> 8]) if extra else b"")
    if mode in (SIGN, ENCRYPT):
        plain += b"\x00" * sig
    return record(word, u32(1) + u32(1) + plain)


def conversation(setup, parts):
    return bytes([setup]) + b"".join(parts)


def seeds():
    half = len(GET_ENDPOINTS) // 2
    for name, setup in (("none", NONE), ("sign", SIGN), ("encrypt", ENCRYPT), ("sign-rsa", SIGN | RSA_SIZES),
                        ("encrypt-rsa", ENCRYPT | RSA_SIZES)):
        yield f"{name}-request", conversation(setup, [
            symmetric(b"MSGF", 1, 1, GET_ENDPOINTS, setup),
            symmetric(b"CLOF", 2, 2, CLOSE, setup),
        ])
        yield f"{name}-joined", conversation(setup, [
            symmetric(b"MSGC", 1, 7, GET_ENDPOINTS[:10], setup),
            symmetric(b"MSGC", 2, 7, GET_ENDPOINTS[10:half], setup),
            symmetric(b"MSGF", 3, 7, GET_ENDPOINTS[half:], setup),
        ])
        yield f"{name}-aborted", conversation(setup, [
            symmetric(b"MSGC", 1, 3, GET_ENDPOINTS[:half], setup),
            symmetric(b"MSGA", 2, 3, u32(0x80000000) + string("gave up"), setup),
            symmetric(b"MSGF", 3, 3, GET_ENDPOINTS, setup),
        ])
        yield f"{name}-open", conversation(setup, [opn(1, 1), symmetric(b"MSGF", 2, 2, GET_ENDPOINTS, setup)])
        yield f"{name}-reads", conversation(setup, [
            symmetric(b"MSGF", i + 1, i + 1, b, setup) for i, b in enumerate([READ_RICH, READ, BROWSE, BROWSE, READ])
        ])
    yield "none-handshake", conversation(NONE, [hello(), opn(1, 1), symmetric(b"MSGF", 2, 2, GET_ENDPOINTS, NONE)])
    yield "none-too-many-chunks", conversation(NONE, [symmetric(b"MSGC", i + 1, 9, b"x" * 100, NONE)
                                                      for i in range(5)])
    yield "records", conversation(NONE, [
        record(b"ACKF", u32(0) + u32(65536) * 2 + u32(0) * 2),
        record(b"ERRF", u32(0x80010000) + string("why")),
        record(b"RHEF", string("urn:server") + string("opc.tcp://127.0.0.1:4840")),
        record(b"HELF", u32(0)),
    ])


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
