#!/usr/bin/env python3
"""A time-series database server for the client's tests, in memory, on 127.0.0.1.

Usage: tsdb_sim.py [--log FILE] [--user LOGIN:PASSWORD ...] [--empty] [--port N] [--demo] [--bench N]
                  [--step MS] [--types]

It listens on 127.0.0.1 with a port the OS chooses (or N) and prints "port N" once it
accepts connections. With --demo its only base is "demo" with the series double (Double),
float (Float), int32 (Int32) and boolean (Boolean), each gaining a row every second. With
--bench N its only base is "bench" with the N Double series s1 .. sN (ids 1 .. N), each
holding just its newest row, a new one every second: in second k after the start, series i
holds the value k * N + i, so a value names its series. With --step MS the demo and bench
series gain their rows every MS milliseconds instead of every second (k then counts steps).
With --types it also has the base "types" with one series of each type a project gives a
series, without rows: boolean (id 1), byte, int16, uint16, int32, uint32, int64, uint64,
float, double (10) and string (11), the last of text rows (class 1). Every request it receives is
appended to the log file as one line, "<connection number> <command name> <request bytes
in hex>", written before the answer leaves, so a client holding an answer finds its
request in the log; a connection refused while dropping (below) is the line "0 refused"
before it is closed. Standard input takes control lines (below); each is acknowledged on
standard output with "ok <line>" once it has taken effect, and "error <line>" when it
cannot be understood. The process ends when standard input closes.

Protocol, as the client speaks it:
  request  type byte, 4-byte big-endian payload length, payload. The hello (0xFE) and the
           bases list (0x04) are the type byte alone, in either phase.
  answer   code 0 (success) alone, or with a 4-byte length and a body; code 1, a 4-byte
           length and a body holding one text (4-byte length and bytes): the error.
  phases   a connection starts in the login phase (0 LoginGetKeys, 1 LoginValidPass,
           2 RestoreSession, 0xFE hello) and enters the command phase after a successful
           login or resume, where 2 is BaseOpen.

Choices where the client leaves the server free:
  - Protocol version 3. Salts and keys are 16 hexadecimal digits, session keys 32; the
    LoginGetKeys body is salt, 0x00, key. The answer to LoginValidPass must be
    md5hex(md5hex(password + salt) + key) in lower case.
  - An unknown user gets a salt and a key all the same and fails at LoginValidPass, so
    the answers never tell whether a user exists.
  - Sessions live as long as this process, with the bases opened in them; only the
    "forget" switch ends them. Bases opened in a session are kept under the client's id;
    opening an id again replaces its name.
  - Rows live per base name and series id, shared by all sessions. A row at a time that
    a series already holds replaces it. Text rows (class 1) keep their bytes; rows of
    other classes than 0 and 1 carry no value.
  - DataGetLastValue of a series without rows: the error "no data".
  - DataGetValueAtTime needs a row at exactly that time, otherwise "no data".
  - DateGetRangeDirection: rows with min <= time <= max; direction 1 ascending from min,
    2 descending from max, others refused; a limit of 0 or less means no limit. The start
    and end points are the decimal times of the first and last row sent (empty without
    rows); the continuation byte is 1 when the range holds more rows than were sent.
  - DataDeleteRows deletes the rows with start <= time <= end (both bounds included)
    and answers their count.
  - Value bytes by the series' class: class 0 sends 8 bytes, class 1 a text, others
    nothing (the value at a time sends a text for every class but 0).
  - A command before login: "login required". A code the phase does not know: "unknown
    command N". A payload too short for its fields: "invalid request". A base or series
    that does not exist: "base not found", "series not found"; data commands on a base id
    the session has not opened: "base not open". Other refusals name their reason.
  - A payload length of 64 MiB or more closes the connection.

Control lines (names are the command names above, such as BaseOpen or LoginValidPass):
  refuse NAME [TEXT]   answer NAME with an error (TEXT, default "refused")
  raw NAME HEX         answer NAME with these bytes instead of its own answer
  falsecount NAME N    put N in place of the record count of NAME's answer
  delay NAME MS        answer NAME only after MS milliseconds
  hold NAME            keep NAME's answer back until "release"; prints "held NAME" when
                       a request of NAME arrives and is held
  release              lets every held answer go and ends the holds
  silent NAME          never answer NAME (the connection stays open)
  cut NAME N           send the first N bytes of NAME's answer, then close the connection
  split on|off         send every answer one byte at a time
  rangecap N           a DateGetRangeDirection answer holds at most N rows, whatever its
                       limit (0: no cap), with the continuation byte 1 when more remain
  loginbody normal|extra|nosep
                       the LoginGetKeys body: salt 0x00 key; with 0x00 and more parts
                       after the key; or salt and key without 0x00
  generate BASE ID T0 STEP COUNT
                       series ID of base BASE holds COUNT rows in place of its own: row k
                       at T0 + k * STEP (Unix ns) with the double k and quality 0, made
                       when a read asks for them rather than stored, so a month of
                       one-second rows costs nothing until read; adding or deleting rows of
                       it is refused with "generated series". COUNT 0 ends it.
  forget               ends every session
  drop [SECONDS]       closes every connection and refuses new ones (accepts and closes
                       them at once) for SECONDS, or until "undrop"
  undrop               accepts connections again
  clear                ends every switch above (sessions forgotten stay forgotten)
  count                prints "count SECONDS TOTAL NAME=N ..." first: the requests received
                       since the start, in all and per command name, at SECONDS on the
                       simulator's own monotonic clock
  samples              prints "samples SECONDS BASE:ID=N ..." first: per series, the
                       DataGetLastValue requests answered with its row since the start

Requests may be pipelined: every complete request already received is answered, in order,
and the answers of such a run leave in one write. A request whose name has a switch (or
every request, while "split" is on) is answered on its own after the answers before it
have left, so the switches act on it as on a lone request.
"""

import argparse
import bisect
import hashlib
import math
import secrets
import socket
import struct
import sys
import threading
import time

PROTOCOL_VERSION = 3
MAX_PAYLOAD = 64 << 20
# Requests answered under one hold of the state's lock, so that one busy pipelined
# connection does not keep the others and the control lines waiting for long.
RUN_LENGTH = 512
QUALITY_GOOD = b"\x00\x00\x00\x00"
HEAD = struct.Struct(">I")
IDS = struct.Struct(">qq")
LAST0 = struct.Struct(">BIqd4s")  # code 0, body length 20, row time, value, quality
ROW0 = struct.Struct(">qd4s")  # a numeric row in an answer: time, the double, quality

LOGIN_NAMES = {0xFE: "GetProtocolVersion", 0: "LoginGetKeys", 1: "LoginValidPass", 2: "RestoreSession"}
COMMAND_NAMES = {
    0xFE: "GetProtocolVersion",
    2: "BaseOpen",
    3: "BaseGetInfo",
    4: "BaseGetList",
    11: "SeriesGetAll",
    12: "SeriesGetInfo",
    25: "DateGetRangeDirection",
    28: "DataDeleteRows",
    30: "DataGetValueAtTime",
    32: "DataAddRows",
    33: "DataGetLastValue",
}
BARE = {0xFE, 0x04}


class Short(Exception):
    pass


class Refusal(Exception):
    pass


class Cursor:
    def __init__(self, b):
        self.b = b
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.b):
            raise Short()
        v = self.b[self.at:self.at + n]
        self.at += n
        return v

    def int64(self):
        return struct.unpack(">q", self.take(8))[0]

    def int16(self):
        return struct.unpack(">h", self.take(2))[0]

    def byte(self):
        return self.take(1)[0]

    def text(self):
        return self.take(struct.unpack(">I", self.take(4))[0])

    def left(self):
        return len(self.b) - self.at


def enc_text(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def enc_int(v):
    return struct.pack(">q", v)


def ok():
    return b"\x00"


def ok_body(body):
    return b"\x00" + struct.pack(">I", len(body)) + body


def err(text):
    return b"\x01" + struct.pack(">I", 4 + len(text.encode())) + enc_text(text)


def md5hex(b):
    return hashlib.md5(b).hexdigest().encode()


class Base:
    def __init__(self, name, path, comment, status, loop, lt, db_size, fs_type, auto_add, auto_save, asd, asi, series):
        self.name, self.path, self.comment, self.status = name, path, comment, status
        self.loop, self.lt, self.db_size, self.fs_type = loop, lt, db_size, fs_type
        self.auto_add, self.auto_save, self.asd, self.asi = auto_add, auto_save, asd, asi
        self.series = series  # list of Series
        self.by_id = {}  # series id -> Series; the first of a duplicated id, as a scan finds it
        for x in series:
            self.by_id.setdefault(x.id, x)

    def record(self):
        return (enc_text(self.name) + enc_text(self.path) + enc_text(self.comment) + enc_int(self.status)
                + bytes([self.loop]) + enc_text(self.lt) + enc_text(self.db_size) + enc_text(self.fs_type)
                + bytes([self.auto_add, self.auto_save]) + enc_text(self.asd) + enc_text(self.asi))


class Series:
    def __init__(self, sid, name, cls, typ, view_time_mod, comment, loop, lt):
        self.id, self.name, self.cls, self.type = sid, name, cls, typ
        self.view_time_mod, self.comment, self.loop, self.lt = view_time_mod, comment, loop, lt

    def record(self):
        return (enc_int(self.id) + enc_text(self.name) + bytes([self.cls]) + enc_int(self.type)
                + bytes([self.view_time_mod]) + enc_text(self.comment) + bytes([self.loop]) + enc_text(self.lt))


def default_bases():
    return [
        Base("alpha", "/data/alpha", "first base", 1, 2, "30d", "12M", "ext4", 1, 1, "5s", "1m", [
            Series(1, "temp", 0, 4, 1, "temperature", 0, ""),
            Series(2, "state", 1, 12, 0, "state text", 1, ""),
        ]),
        Base("beta", "/data/beta", "", 0, 1, "", "1K", "xfs", 0, 0, "", "", [
            Series(3, "flow", 0, 10, 2, "", 2, "7d"),
        ]),
    ]


def types_base():
    # Type codes as the client maps them: 0 Boolean, 1 Byte, 2 Int16, 6 UInt16, 3 Int32,
    # 7 UInt32, 4 Int64, 8 UInt64, 9 Float, 10 Double, 19 String.
    codes = [("boolean", 0), ("byte", 1), ("int16", 2), ("uint16", 6), ("int32", 3), ("uint32", 7), ("int64", 4),
             ("uint64", 8), ("float", 9), ("double", 10), ("string", 19)]
    return Base("types", "/data/types", "a series of every type", 1, 0, "", "1M", "ext4", 0, 1, "", "",
                [Series(i + 1, name, 1 if name == "string" else 0, code, 0, "", 0, "")
                 for i, (name, code) in enumerate(codes)])


def demo_bases():
    # Type codes as the client maps them: 10 Double, 9 Float, 3 Int32, 0 Boolean.
    return [Base("demo", "/data/demo", "demo base", 1, 0, "", "1M", "ext4", 0, 1, "", "", [
        Series(1, "double", 0, 10, 0, "a sine wave", 0, ""),
        Series(2, "float", 0, 9, 0, "a slower sine wave", 0, ""),
        Series(3, "int32", 0, 3, 0, "a counter", 0, ""),
        Series(4, "boolean", 0, 0, 0, "a square wave", 0, ""),
    ])]


def demo_rows(step):
    """One row per demo series every `step` seconds, at the wall clock in nanoseconds."""
    n = 0
    while True:
        t = time.time_ns()
        values = {
            1: struct.pack(">d", math.sin(n / 10.0) * 100.0),
            2: struct.pack(">d", float(struct.unpack(">f", struct.pack(">f", math.sin(n / 30.0) * 10.0))[0])),
            3: struct.pack(">q", n),
            4: struct.pack(">q", (n // 5) % 2),
        }
        # Under the state's lock: every request handler iterates these tables under it.
        with state.lock:
            for sid, v in values.items():
                state.rows_for("demo", sid)[t] = (v, QUALITY_GOOD)
                state.changed(("demo", sid))
        n += 1
        time.sleep(step)


def bench_bases(n):
    return [Base("bench", "/data/bench", "many series", 1, 0, "", "1M", "ext4", 0, 1, "", "",
                 [Series(i, "s%d" % i, 0, 10, 0, "", 0, "") for i in range(1, n + 1)])]


class BenchRows:
    """The rows of the bench series: in second k after the start, series i holds just one
    row, at the start plus k seconds, of the value k * N + i. They are made when a request
    first needs them in that second, so 50,000 series cost nothing while nobody asks."""

    def __init__(self, n, step_ns=1_000_000_000):
        self.n = n
        self.step = step_ns
        self.start = time.time_ns()
        self.k = 0

    def tick(self):
        """The current second's (step's) number; on a new one every table and answer goes."""
        k = (time.time_ns() - self.start) // self.step
        if k != self.k:
            self.k = k
            # Rows written in the past second go with the old row, as a new table replaces
            # each series' rows every second.
            state.rows.clear()
            state.last.clear()
            state.times.clear()
        return k

    def answer(self, sid):
        """The DataGetLastValue answer of a series whose table is not made yet, as the
        table would give it."""
        if not 1 <= sid <= self.n:
            return None
        return LAST0.pack(0, 20, self.start + self.k * self.step, float(self.k * self.n + sid), QUALITY_GOOD)

    def table(self, sid):
        if not 1 <= sid <= self.n:
            return None
        t = self.start + self.k * self.step
        return {t: (struct.pack(">d", float(self.k * self.n + sid)), QUALITY_GOOD)}


class State:
    def __init__(self, users, bases):
        # One lock over everything below; the condition waits on it for held answers.
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.users = users
        self.bases = {b.name: b for b in bases}
        self.sessions = {}  # session key -> {"login": ..., "bases": {id: name}}
        self.rows = {}  # (base name, series id) -> {time: (value bytes, quality bytes)}
        # (base name, series id) -> the whole DataGetLastValue answer for its newest row;
        # whoever changes a series' rows drops its entry.
        self.last = {}
        # (base name, series id) -> the series' row times in ascending order and each row
        # as an answer carries it, made by the first ranged read after a change, so paging
        # through many rows sorts and encodes them once.
        self.times = {}
        # (base name, series id) -> (first time, step, count) of a generated series.
        self.generated = {}
        self.bench = None  # BenchRows with --bench
        self.counts = {}  # command name -> requests received
        self.samples = {}  # (base name, series id) -> DataGetLastValue answered with a row
        self.conns = set()
        self.next_conn = 0
        self.dropped_until = 0.0
        self.clear()

    def clear(self):
        self.refuse = {}
        self.raw = {}
        self.falsecount = {}
        self.delay = {}
        self.hold = set()
        self.silent = set()
        self.cut = {}
        self.split = False
        self.rangecap = 0
        self.loginbody = "normal"
        self.special = set()

    def changed(self, key):
        """Drops what was kept of a series whose rows changed."""
        self.last.pop(key, None)
        self.times.pop(key, None)

    def sorted_rows(self, key, encode):
        kept = self.times.get(key)
        if kept is None:
            rows = self.rows_for(*key)
            times = sorted(rows)
            kept = (times, [encode(t, *rows[t]) for t in times])
            self.times[key] = kept
        return kept

    def switched(self):
        """Keeps the set of names that some switch acts on, which leave the pipelined run."""
        self.special = (set(self.refuse) | set(self.raw) | set(self.falsecount) | set(self.delay)
                        | self.hold | self.silent | set(self.cut))

    def tick(self):
        if self.bench is not None:
            self.bench.tick()

    def rows_for(self, base_name, sid):
        """The series' row table, made on first use."""
        key = (base_name, sid)
        rows = self.rows.get(key)
        if rows is None:
            rows = self.bench.table(sid) if self.bench is not None and base_name == "bench" else None
            if rows is None:
                rows = {}
            self.rows[key] = rows
        return rows


state = None
log_file = None
# Why a pipelined run stopped (other than at a request that is answered on its own).
INCOMPLETE, OVERSIZE, MORE = object(), object(), object()
out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def log_request(conn_no, name, raw):
    if log_file is None:
        return
    with out_lock:
        log_file.write("%d %s %s\n" % (conn_no, name, raw.hex()))
        log_file.flush()


class Connection:
    def __init__(self, sock, no):
        self.sock = sock
        self.no = no
        self.session = None
        self.salt = None
        self.key = None
        self.login = None

    def send(self, answer):
        if state.split:
            for i in range(len(answer)):
                self.sock.sendall(answer[i:i + 1])
        else:
            self.sock.sendall(answer)

    def run(self):
        buf = bytearray()
        try:
            while True:
                data = self.sock.recv(1 << 18)
                if not data:
                    return
                buf += data
                used = self.serve(buf)
                if used is None:
                    return
                del buf[:used]
        except OSError:
            pass
        finally:
            with state.lock:
                state.conns.discard(self.sock)
            try:
                self.sock.close()
            except OSError:
                pass

    def serve(self, buf):
        """Answers every complete request in buf; the bytes used, or None when the
        connection is to end."""
        at = 0
        while True:
            out = []
            logs = []
            with state.lock:
                at, stop = self.run_of(buf, at, out, logs)
            if logs:
                with out_lock:
                    log_file.write("".join(logs))
                    log_file.flush()
            if out:
                self.sock.sendall(b"".join(out))
            if stop is INCOMPLETE:
                return at
            if stop is OVERSIZE:
                return None
            if stop is not MORE:
                code, name, payload, raw = stop
                log_request(self.no, name, raw)
                if not self.deliver(name, self.answer(code, name, payload)):
                    return None

    def run_of(self, buf, at, out, logs):
        """Under the state's lock: answers up to RUN_LENGTH requests from buf[at:] into out
        (their log lines into logs) and returns the new position and why it stopped:
        INCOMPLETE (no whole request left), OVERSIZE, MORE, or the request that has to be
        answered on its own as (code, name, payload, request bytes)."""
        state.tick()
        special = state.special
        alone = state.split
        counts = state.counts
        last = state.last
        bench = state.bench
        logging = log_file is not None
        end = len(buf)
        for _ in range(RUN_LENGTH):
            if at >= end:
                return at, INCOMPLETE
            code = buf[at]
            if code in BARE:
                size = 1
            else:
                if end - at < 5:
                    return at, INCOMPLETE
                n = HEAD.unpack_from(buf, at + 1)[0]
                if n >= MAX_PAYLOAD:
                    return at, OVERSIZE
                size = 5 + n
                if end - at < size:
                    return at, INCOMPLETE
            start = at
            at += size
            session = self.session
            if session is not None:
                name = COMMAND_NAMES.get(code, "unknown")
            else:
                name = LOGIN_NAMES.get(code, "unknown")
                if name == "unknown" and code in COMMAND_NAMES:
                    name = "before-login"
            counts[name] = counts.get(name, 0) + 1
            if alone or name in special:
                return at, (code, name, bytes(buf[start + 5:at]), bytes(buf[start:at]))
            if logging:
                logs.append("%d %s %s\n" % (self.no, name, buf[start:at].hex()))
            if code == 33 and size == 21 and session is not None:
                # The newest row of a series asked again before its rows change: the
                # answer made for the first request; a bench series' row in this second
                # needs no table.
                base_id, sid = IDS.unpack_from(buf, start + 5)
                key = (session["bases"].get(base_id), sid)
                answer = last.get(key)
                if answer is None and bench is not None and key[0] == "bench" and key not in state.rows:
                    answer = bench.answer(sid)
                    if answer is not None:
                        last[key] = answer
                if answer is not None:
                    state.samples[key] = state.samples.get(key, 0) + 1
                    out.append(answer)
                    continue
            out.append(self.answer_locked(code, name, bytes(buf[start + 5:at])))
        return at, MORE

    def deliver(self, name, answer):
        """Sends the answer under the switches; False when the connection is to end."""
        with state.lock:
            if name in state.hold:
                say("held " + name)
                while name in state.hold:
                    state.cond.wait()
            delay = state.delay.get(name, 0)
            silent = name in state.silent
            cut = state.cut.get(name)
            raw = state.raw.get(name)
        if raw is not None:
            answer = raw
        if delay:
            time.sleep(delay / 1000.0)
        if silent:
            # Waits for the client to give up; anything it sends later is not read.
            while self.sock.recv(4096):
                pass
            return False
        if cut is not None:
            self.send(answer[:cut])
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        self.send(answer)
        return True

    def answer(self, code, name, payload):
        with state.lock:
            state.tick()
            return self.answer_locked(code, name, payload)

    def answer_locked(self, code, name, payload):
        text = state.refuse.get(name)
        if text is not None:
            return err(text)
        if code == 0xFE:
            return ok_body(bytes([PROTOCOL_VERSION]))
        if name == "before-login":
            return err("login required")
        handler = getattr(self, "do_" + name, None)
        if handler is None:
            return err("unknown command %d" % code)
        try:
            return handler(Cursor(payload))
        except Short:
            return err("invalid request")
        except Refusal as e:
            return err(str(e))

    # ---- login phase (the payloads are raw bytes, without an inner length)

    def do_LoginGetKeys(self, c):
        self.login = c.take(c.left())
        self.salt = secrets.token_hex(8).encode()
        self.key = secrets.token_hex(8).encode()
        if state.loginbody == "nosep":
            return ok_body(self.salt + self.key)
        body = self.salt + b"\x00" + self.key
        if state.loginbody == "extra":
            body += b"\x00ignored-part\x00more"
        return ok_body(body)

    def do_LoginValidPass(self, c):
        digits = c.take(c.left())
        if self.salt is None:
            raise Refusal("keys not requested")
        password = state.users.get(self.login)
        salt, key = self.salt, self.key
        self.salt = self.key = None
        if password is None or digits != md5hex(md5hex(password + salt) + key):
            raise Refusal("invalid login or password")
        session_key = secrets.token_hex(16)
        self.session = {"login": self.login, "bases": {}}
        state.sessions[session_key] = self.session
        return ok_body(enc_text(session_key))

    def do_RestoreSession(self, c):
        key = c.take(c.left()).decode(errors="replace")
        session = state.sessions.get(key)
        if session is None:
            raise Refusal("session not found")
        self.session = session
        return ok()

    # ---- command phase

    def base(self, name):
        b = state.bases.get(name.decode(errors="replace"))
        if b is None:
            raise Refusal("base not found")
        return b

    def open_series(self, base_id, series_id):
        name = self.session["bases"].get(base_id)
        if name is None:
            raise Refusal("base not open")
        b = state.bases.get(name)
        if b is None:
            raise Refusal("base not found")
        s = b.by_id.get(series_id)
        if s is None:
            raise Refusal("series not found")
        return b, s

    def count(self, name, n):
        return enc_int(state.falsecount.get(name, n))

    def do_BaseOpen(self, c):
        base_id = c.int64()
        b = self.base(c.text())
        self.session["bases"][base_id] = b.name
        return ok()

    def do_BaseGetInfo(self, c):
        return ok_body(self.base(c.text()).record())

    def do_BaseGetList(self, c):
        bases = list(state.bases.values())
        return ok_body(self.count("BaseGetList", len(bases)) + b"".join(b.record() for b in bases))

    def do_SeriesGetAll(self, c):
        b = self.base(c.text())
        return ok_body(self.count("SeriesGetAll", len(b.series)) + b"".join(s.record() for s in b.series))

    def do_SeriesGetInfo(self, c):
        b = self.base(c.text())
        name = c.text().decode(errors="replace")
        for s in b.series:
            if s.name == name:
                return ok_body(s.record())
        raise Refusal("series not found")

    def do_DataAddRows(self, c):
        base_id = c.int64()
        rows = []
        while c.left():
            series_id, cls, t = c.int64(), c.byte(), c.int64()
            value = c.take(8) if cls == 0 else c.text() if cls == 1 else b""
            rows.append((series_id, t, value, c.take(4)))
        # Every row is checked before any is stored, so a refused request stores nothing.
        for series_id, _, _, _ in rows:
            b, s = self.open_series(base_id, series_id)
            if (b.name, s.id) in state.generated:
                raise Refusal("generated series")
        for series_id, t, value, q in rows:
            b, s = self.open_series(base_id, series_id)
            state.rows_for(b.name, s.id)[t] = (value, q)
            state.changed((b.name, s.id))
        return ok()

    def row(self, s, t, value, q, at_time=False):
        if s.cls == 0:
            v = value[:8].ljust(8, b"\x00")
        elif s.cls == 1 or at_time:
            v = enc_text(value)
        else:
            v = b""
        return enc_int(t) + v + q

    def do_DataGetLastValue(self, c):
        b, s = self.open_series(c.int64(), c.int64())
        key = (b.name, s.id)
        gen = state.generated.get(key)
        if gen is not None:
            t0, step, count = gen
            answer = ok_body(ROW0.pack(t0 + (count - 1) * step, float(count - 1), QUALITY_GOOD))
            state.last[key] = answer
            return answer
        rows = state.rows_for(*key)
        if not rows:
            raise Refusal("no data")
        t = max(rows)
        answer = ok_body(self.row(s, t, *rows[t]))
        # Kept for the next request of the series in a pipelined run; a request that a
        # switch acts on never takes it from there.
        state.last[key] = answer
        state.samples[key] = state.samples.get(key, 0) + 1
        return answer

    def do_DataGetValueAtTime(self, c):
        b, s = self.open_series(c.int64(), c.int64())
        t = c.int64()
        gen = state.generated.get((b.name, s.id))
        if gen is not None:
            t0, step, count = gen
            k, off = divmod(t - t0, step)
            if off != 0 or not 0 <= k < count:
                raise Refusal("no data")
            return ok_body(ROW0.pack(t, float(k), QUALITY_GOOD))
        rows = state.rows_for(b.name, s.id)
        if t not in rows:
            raise Refusal("no data")
        return ok_body(self.row(s, t, *rows[t], at_time=True))

    def do_DateGetRangeDirection(self, c):
        b, s = self.open_series(c.int64(), c.int64())
        direction, limit, lo, hi = c.byte(), c.int64(), c.int64(), c.int64()
        c.int16()  # dpi: every row is sent, whatever the resolution asked
        if direction not in (1, 2):
            raise Refusal("invalid direction")
        # An answer holds at most the limit, and at most the cap a switch sets.
        if state.rangecap > 0 and (limit <= 0 or limit > state.rangecap):
            limit = state.rangecap
        gen = state.generated.get((b.name, s.id))
        if gen is not None:
            # Rows k with lo <= t0 + k * step <= hi, made for this answer alone.
            t0, step, count = gen
            first = min(max(-((t0 - lo) // step), 0), count)
            past = min(max((hi - t0) // step + 1, 0), count) if hi >= t0 else 0
            past = max(past, first)
        else:
            every, encoded = state.sorted_rows((b.name, s.id), lambda t, value, q: self.row(s, t, value, q))
            first, past = bisect.bisect_left(every, lo), bisect.bisect_right(every, hi)
        more = limit > 0 and past - first > limit
        if more and direction == 1:
            past = first + limit
        elif more:
            first = past - limit
        if gen is not None:
            times = [t0 + k * step for k in range(first, past)]
            sent = [ROW0.pack(t, float(first + i), QUALITY_GOOD) for i, t in enumerate(times)]
        else:
            times, sent = every[first:past], encoded[first:past]
        if direction == 2:
            times.reverse()
            sent.reverse()
        start = str(times[0]) if times else ""
        end = str(times[-1]) if times else ""
        body = enc_text(start) + enc_text(end) + bytes([1 if more else 0])
        body += self.count("DateGetRangeDirection", len(times))
        body += b"".join(sent)
        return ok_body(body)

    def do_DataDeleteRows(self, c):
        b, s = self.open_series(c.int64(), c.int64())
        lo, hi = c.int64(), c.int64()
        if (b.name, s.id) in state.generated:
            raise Refusal("generated series")
        rows = state.rows_for(b.name, s.id)
        gone = [t for t in rows if lo <= t <= hi]
        for t in gone:
            del rows[t]
        if gone:
            state.changed((b.name, s.id))
        return ok_body(enc_int(len(gone)))


def dropped():
    return time.monotonic() < state.dropped_until


def serve(listener):
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with state.lock:
            if dropped():
                refuse = True
            else:
                refuse = False
                state.conns.add(sock)
                state.next_conn += 1
                no = state.next_conn
        if refuse:
            log_request(0, "refused", b"")
            sock.close()
            continue
        threading.Thread(target=Connection(sock, no).run, daemon=True).start()


def control(line):
    words = line.split()
    if not words:
        return False
    op, args = words[0], words[1:]
    with state.lock:
        if op == "refuse" and args:
            state.refuse[args[0]] = " ".join(args[1:]) or "refused"
        elif op == "raw" and len(args) == 2:
            state.raw[args[0]] = bytes.fromhex(args[1])
        elif op == "falsecount" and len(args) == 2:
            state.falsecount[args[0]] = int(args[1])
        elif op == "delay" and len(args) == 2:
            state.delay[args[0]] = int(args[1])
        elif op == "hold" and len(args) == 1:
            state.hold.add(args[0])
        elif op == "release" and not args:
            state.hold.clear()
            state.cond.notify_all()
        elif op == "silent" and len(args) == 1:
            state.silent.add(args[0])
        elif op == "cut" and len(args) == 2:
            state.cut[args[0]] = int(args[1])
        elif op == "rangecap" and len(args) == 1:
            state.rangecap = int(args[0])
        elif op == "split" and args in (["on"], ["off"]):
            state.split = args[0] == "on"
        elif op == "loginbody" and args and args[0] in ("normal", "extra", "nosep"):
            state.loginbody = args[0]
        elif op == "generate" and len(args) == 5:
            key = (args[0], int(args[1]))
            t0, step, count = int(args[2]), int(args[3]), int(args[4])
            if step <= 0 or count < 0:
                return False
            state.rows.pop(key, None)
            state.changed(key)
            if count > 0:
                state.generated[key] = (t0, step, count)
            else:
                state.generated.pop(key, None)
        elif op == "forget" and not args:
            state.sessions.clear()
        elif op == "drop" and len(args) <= 1:
            state.dropped_until = time.monotonic() + float(args[0]) if args else math.inf
            for sock in list(state.conns):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        elif op == "undrop" and not args:
            state.dropped_until = 0.0
        elif op == "clear" and not args:
            state.dropped_until = 0.0
            state.hold.clear()
            state.cond.notify_all()
            state.clear()
        elif op == "count" and not args:
            counts = sorted(state.counts.items())
            say("count %.3f %d %s" % (time.monotonic(), sum(n for _, n in counts),
                                      " ".join("%s=%d" % kv for kv in counts)))
        elif op == "samples" and not args:
            samples = sorted(state.samples.items(), key=lambda kv: (kv[0][0] or "", kv[0][1]))
            say("samples %.3f %s" % (time.monotonic(), " ".join("%s:%d=%d" % (b, sid, n) for (b, sid), n in samples)))
        else:
            return False
        state.switched()
    return True


def main():
    global state, log_file
    p = argparse.ArgumentParser(description="time-series database server simulator")
    p.add_argument("--log", help="file that receives one line per request")
    p.add_argument("--user", action="append", default=[], help="LOGIN:PASSWORD (repeatable)")
    p.add_argument("--empty", action="store_true", help="start without bases")
    p.add_argument("--port", type=int, default=0, help="port to listen on (default: one the OS chooses)")
    p.add_argument("--demo", action="store_true", help="only the demo base, with a row per series each second")
    p.add_argument("--bench", type=int, default=0, metavar="N",
                   help="only the base bench with N Double series, a new row each second")
    p.add_argument("--step", type=int, default=1000, metavar="MS",
                   help="the demo and bench series gain a row every MS milliseconds (1000)")
    p.add_argument("--types", action="store_true", help="also the base types, a series of every type")
    a = p.parse_args()
    if a.step <= 0:
        p.error("--step must be positive")
    users = {}
    for u in a.user:
        login, _, password = u.partition(":")
        users[login.encode()] = password.encode()
    bases = [] if a.empty else demo_bases() if a.demo else bench_bases(a.bench) if a.bench > 0 else default_bases()
    if a.types:
        bases.append(types_base())
    state = State(users, bases)
    if a.log:
        log_file = open(a.log, "a", encoding="ascii")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", a.port))
    listener.listen(64)
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    if a.demo:
        threading.Thread(target=demo_rows, args=(a.step / 1000.0,), daemon=True).start()
    if a.bench > 0 and not a.demo:
        state.bench = BenchRows(a.bench, a.step * 1_000_000)
    say("port %d" % listener.getsockname()[1])
    for line in sys.stdin:
        line = line.strip()
        try:
            good = control(line)
        except ValueError:
            good = False
        say(("ok " if good else "error ") + line)


if __name__ == "__main__":
    main()
