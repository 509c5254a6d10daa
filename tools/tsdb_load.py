#!/usr/bin/env python3
"""A load client for the time-series simulator (tools/tsdb_sim.py --bench N).

Usage: tsdb_load.py --port P [--series N] [--depth D] [--seconds S] [--conns C]
                    [--rate R] [--user LOGIN:PASSWORD] [--pid PID]

Each of C connections logs in, opens the base "bench" and then keeps D DataGetLastValue
requests in flight: it writes D requests (series 1 .. N in turn) in one write, reads the D
answers, and checks that each is a success whose value belongs to the series asked for
(the bench series i holds values k * N + i), so an answer out of request order counts as
wrong. --rate R spreads R requests a second over the connections (at most: as fast as the
answers come without it); at --series N --rate N each series is asked about once a second,
as a server sampling N items at 1,000 ms asks, and no answer is ever asked for twice within
the simulator's second. With --pid it reads that process's CPU time from /proc before and after, and prints
the requests answered per second of the simulator's CPU as well as per wall second.
"""

import argparse
import hashlib
import os
import socket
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


def main():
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
