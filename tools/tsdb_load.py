#!/usr/bin/env python3
"""A load client for the time-series simulator (tools/tsdb_sim.py --bench N).

Usage: tsdb_load.py --port P [--series N] [--depth D] [--seconds S] [--conns C]
                    [--rate R] [--user LOGIN:PASSWORD] [--pid PID]
       tsdb_load.py --check

Each of C connections logs in, opens the base "bench" and then keeps D DataGetLastValue
requests in flight: it writes D requests (series 1 .. N in turn) in one write, reads the D
answers, and checks that each is a success whose value belongs to the series asked for
(the bench series i holds values k * N + i), so an answer out of request order counts as
wrong. --rate R spreads R requests a second over the connections (at most: as fast as the
answers come without it); at --series N --rate N each series is asked about once a second,
as a server sampling N items at 1,000 ms asks, and no answer is ever asked for twice within
the simulator's second. With --pid it reads that process's CPU time from /proc before and after, and prints
the requests answered per second of the simulator's CPU as well as per wall second.

--check starts simulators of its own (default bases) and sends one script of mixed commands
(opening bases, adding, reading and deleting rows, listings, refusals, a bare hello) five
ways: one request at a time, all in one write, in small pieces that cut requests apart,
in one write while switches make some requests leave the pipelined run, and in one write
under "split on". Every way must give the same answers, byte for byte, and those of the
rows just written or deleted must be the ones the script expects. Exit status 0 when so.
"""

import argparse
import hashlib
import os
import random
import socket
import subprocess
import struct
import sys
import threading
import time

ANSWER = struct.Struct(">BIqdI")  # code, length 20, time, value, quality


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def md5hex(b):
    return hashlib.md5(b).hexdigest().encode()


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        part = sock.recv(n - len(out))
        if not part:
            raise EOFError("the simulator closed the connection")
        out += part
    return bytes(out)


def request(sock, code, payload, body):
    sock.sendall(bytes([code]) + struct.pack(">I", len(payload)) + payload)
    answer = recv_exact(sock, 1)[0]
    if answer == 0 and not body:
        return b""
    n = struct.unpack(">I", recv_exact(sock, 4))[0]
    data = recv_exact(sock, n)
    if answer != 0:
        raise RuntimeError("request %d refused: %r" % (code, data[4:]))
    return data


def connect(port, login, password):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    keys = request(sock, 0, login, True)
    salt, _, key = keys.partition(b"\x00")
    request(sock, 1, md5hex(md5hex(password + salt) + key), True)
    name = b"bench"
    request(sock, 2, struct.pack(">qI", 901, len(name)) + name, False)
    return sock


class Worker:
    def __init__(self, sock, series, depth, first, rate):
        self.sock, self.series, self.depth, self.rate = sock, series, depth, rate
        self.next = first
        self.done = 0
        self.wrong = 0
        self.stop = False
        self.error = None

    def batch(self):
        ids = []
        parts = []
        for _ in range(self.depth):
            sid = self.next % self.series + 1
            self.next += 1
            ids.append(sid)
            parts.append(struct.pack(">BIqq", 33, 16, 901, sid))
        return ids, b"".join(parts)

    def run(self):
        t0 = time.monotonic()
        try:
            while not self.stop:
                if self.rate > 0:
                    ahead = t0 + self.done / self.rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
                ids, packet = self.batch()
                self.sock.sendall(packet)
                data = recv_exact(self.sock, ANSWER.size * len(ids))
                for sid, (code, n, _, value, _) in zip(ids, ANSWER.iter_unpack(data)):
                    if code != 0 or n != 20 or (int(value) - sid) % self.series != 0:
                        self.wrong += 1
                self.done += len(ids)
        except Exception as e:  # reported by main
            self.error = e


SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsdb_sim.py")
NO_BODY = {2, 32}  # BaseOpen and DataAddRows succeed with the answer code alone


def text(b):
    return struct.pack(">I", len(b)) + b


def req(code, payload=None):
    return bytes([code]) if payload is None else bytes([code]) + struct.pack(">I", len(payload)) + payload


def last_value(base_id, sid):
    return req(33, struct.pack(">qq", base_id, sid))


def row0(sid, t, value):
    return struct.pack(">qBqdI", sid, 0, t, value, 0)


def last_answer(t, value):
    return struct.pack(">BIqdI", 0, 20, t, value, 0)


def refusal(words):
    return b"\x01" + struct.pack(">I", 4 + len(words)) + text(words)


def script():
    """The requests, each with the answer it must get or None (then only the ways agree)."""
    alpha, beta = text(b"alpha"), text(b"beta")
    return [
        (req(2, struct.pack(">q", 101) + alpha), b"\x00"),
        (req(2, struct.pack(">q", 102) + beta), b"\x00"),
        (req(2, struct.pack(">q", 103) + text(b"nosuch")), refusal(b"base not found")),
        (last_value(101, 1), refusal(b"no data")),
        (req(32, struct.pack(">q", 101) + row0(1, 1, 1.5) + row0(1, 2, 2.5)
             + struct.pack(">qBq", 2, 1, 1) + text(b"ok") + b"\x00\x00\x00\x00"), b"\x00"),
        (last_value(101, 1), last_answer(2, 2.5)),
        (last_value(101, 1), last_answer(2, 2.5)),
        (req(32, struct.pack(">q", 101) + row0(1, 3, 3.5)), b"\x00"),
        (last_value(101, 1), last_answer(3, 3.5)),
        (req(28, struct.pack(">qqqq", 101, 1, 3, 3)), b"\x00" + struct.pack(">Iq", 8, 1)),
        (last_value(101, 1), last_answer(2, 2.5)),
        (last_value(101, 2), None),
        (req(30, struct.pack(">qqq", 101, 1, 1)), None),
        (req(25, struct.pack(">qqBqqqh", 101, 1, 1, 0, 0, 10, 0)), None),
        (req(4), None),
        (req(0xFE), b"\x00\x00\x00\x00\x01\x03"),
        (req(11, alpha), None),
        (req(12, alpha + text(b"temp")), None),
        (req(3, beta), None),
        (req(99, b"xyz"), refusal(b"unknown command 99")),
        (req(33, b"\x00" * 5), refusal(b"invalid request")),
        (last_value(102, 3), refusal(b"no data")),
        (last_value(101, 99), refusal(b"series not found")),
        (last_value(555, 1), refusal(b"base not open")),
        # The same id now names another base: its earlier answers must not come back.
        (req(2, struct.pack(">q", 101) + beta), b"\x00"),
        (last_value(101, 1), refusal(b"series not found")),
        (last_value(101, 3), refusal(b"no data")),
    ]


class Sim:
    def __init__(self, *switches):
        self.proc = subprocess.Popen([sys.executable, "-u", SIM, "--user", "demo:demo"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("port "):
            raise RuntimeError("the simulator did not announce its port: %r" % line)
        self.port = int(line[5:])
        for sw in switches:
            self.proc.stdin.write(sw + "\n")
            self.proc.stdin.flush()
            while self.proc.stdout.readline().strip() != "ok " + sw:
                pass

    def close(self):
        self.proc.kill()
        self.proc.wait()


def read_answer(sock, code):
    first = recv_exact(sock, 1)
    if first == b"\x00" and code in NO_BODY:
        return first
    head = recv_exact(sock, 4)
    return first + head + recv_exact(sock, struct.unpack(">I", head)[0])


def login(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)  # a missing answer fails the check
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    keys = request(sock, 0, b"demo", True)
    salt, _, key = keys.partition(b"\x00")
    request(sock, 1, md5hex(md5hex(b"demo" + salt) + key), True)
    return sock


def run_script(way, steps, switches=()):
    sim = Sim(*switches)
    try:
        sock = login(sim.port)
        packets = [p for p, _ in steps]
        whole = b"".join(packets)
        if way == "lone":
            answers = []
            for p in packets:
                sock.sendall(p)
                answers.append(read_answer(sock, p[0]))
            return answers
        if way == "pieces":
            rnd = random.Random(7)
            at = 0
            while at < len(whole):
                n = rnd.randint(1, 9)
                sock.sendall(whole[at:at + n])
                at += n
                time.sleep(0.001)
        else:
            sock.sendall(whole)
        return [read_answer(sock, p[0]) for p in packets]
    finally:
        sim.close()


def check():
    steps = script()
    try:
        lone = run_script("lone", steps)
    except (OSError, EOFError, RuntimeError) as e:
        print("one request at a time: %s" % e)
        return False
    bad = 0
    for i, ((packet, want), got) in enumerate(zip(steps, lone)):
        if want is not None and got != want:
            print("request %d (%s): answer %s, not %s" % (i, packet.hex(), got.hex(), want.hex()))
            bad += 1
    ways = [
        ("in one write", "whole", ()),
        ("in pieces", "pieces", ()),
        ("in one write, some delayed", "whole", ("delay DataGetLastValue 1", "delay BaseGetList 20")),
        ("in one write, split on", "whole", ("split on",)),
    ]
    for what, way, switches in ways:
        try:
            got = run_script(way, steps, switches)
        except (OSError, EOFError, RuntimeError) as e:
            print("%s: %s" % (what, e))
            bad += 1
            continue
        for i, (a, b) in enumerate(zip(lone, got)):
            if a != b:
                print("%s: request %d (%s) answered %s, alone %s" % (what, i, steps[i][0].hex(), b.hex(), a.hex()))
                bad += 1
    print("pipelined answers: %s" % ("all as alone" if bad == 0 else "%d differ" % bad))
    return bad == 0


def main():
    if sys.argv[1:] == ["--check"]:
        sys.exit(0 if check() else 1)
    p = argparse.ArgumentParser(description="pipelined DataGetLastValue load on the simulator")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--series", type=int, default=1000)
    p.add_argument("--depth", type=int, default=64)
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--conns", type=int, default=1)
    p.add_argument("--rate", type=float, default=0, help="requests a second in all (0: no limit)")
    p.add_argument("--user", default="demo:demo")
    p.add_argument("--pid", type=int, default=0, help="the simulator's pid, for its CPU time")
    a = p.parse_args()
    login, _, password = a.user.partition(":")
    workers = [Worker(connect(a.port, login.encode(), password.encode()), a.series, a.depth, i * 7919,
                      a.rate / a.conns) for i in range(a.conns)]
    threads = [threading.Thread(target=w.run) for w in workers]
    cpu0 = cpu_seconds(a.pid) if a.pid else 0.0
    t0 = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(a.seconds)
    for w in workers:
        w.stop = True
    for t in threads:
        t.join()
    wall = time.monotonic() - t0
    cpu = cpu_seconds(a.pid) - cpu0 if a.pid else 0.0
    done = sum(w.done for w in workers)
    wrong = sum(w.wrong for w in workers)
    for w in workers:
        if w.error is not None:
            print("error: %s" % w.error, file=sys.stderr)
    line = "%d requests in %.1f s over %d connection(s) at depth %d: %.0f/s, %d wrong" % (
        done, wall, a.conns, a.depth, done / wall, wrong)
    if a.pid:
        line += "; simulator %.3f cores, %.0f requests per simulator CPU second" % (
            cpu / wall, done / cpu if cpu > 0 else float("inf"))
    print(line)
    sys.exit(1 if wrong or any(w.error for w in workers) else 0)


if __name__ == "__main__":
    main()
