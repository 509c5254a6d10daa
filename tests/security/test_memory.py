"""Memory that comes back: what idle connections cost, what a burst of connections leaves
behind once they are gone, what sessions that read a day of history at once leave, what
a month of history costs the memory back end and what reading it adds, and the
server-wide budget of unfinished (chunked) messages.

The figures are the server's resident memory and thread count from /proc/<pid>/status.
Connections come from several loopback addresses (127.0.0.2 and up), since one address
gets at most a quarter of the endpoint's connection slots. The memory bounds hold for a
server built without sanitizers (the Release build of scripts/bench:
UA_TEST_SERVER=build-bench/ua_test_server); against a sanitized one the same traffic runs
and everything else is checked, but for the month, which is there for its figures alone."""

from __future__ import annotations

import datetime as _dt_module
import os
import socket
import struct
import threading
import time
import unittest
from typing import Callable

import uaraw as u

KiB, MiB = 1024, 1024 * 1024
# The seeded day of history: 2026-01-01 from 00:00:00 UTC to the next midnight, which a
# read leaves out.
DAY_RANGE = (_dt_module.datetime(2026, 1, 1, tzinfo=_dt_module.timezone.utc),
             _dt_module.datetime(2026, 1, 2, tzinfo=_dt_module.timezone.utc))

# A connection gives its buffers back after idling this long (the server's IdleRelease),
# and the test waits a margin beyond it.
IDLE_RELEASE_S = 1.0
# Body bytes per intermediate chunk: below the 65535-byte buffers the tests negotiate.
CHUNK_BODY = 60000


def proc_status(pid: int, key: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def rss(pid: int) -> int:
    """Resident memory in bytes."""
    return proc_status(pid, "VmRSS") * KiB


def threads(pid: int) -> int:
    return proc_status(pid, "Threads")


def baseline(pid: int, timeout: float = 10.0) -> int:
    """The server's thread count once it has stopped falling (the threads of closed
    connections have ended)."""
    deadline = time.monotonic() + timeout
    last = threads(pid)
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = threads(pid)
        if now == last:
            return now
        last = now
    return last


def settle(pid: int, want_threads: int, timeout: float = 20.0) -> int:
    """Waits until the server runs `want_threads` threads or fewer (the connections'
    threads have ended), then a little longer; returns the thread count."""
    deadline = time.monotonic() + timeout
    while threads(pid) > want_threads and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    return threads(pid)


def sanitized(pid: int) -> bool:
    """Whether the server runs under AddressSanitizer, whose allocator (red zones,
    quarantine of freed memory, shadow pages) makes resident memory no measure of ours."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def connect_from(server: u.TestServer, source: str) -> u.Connection:
    s = socket.create_connection((server.host, server.port), timeout=10, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return u.Connection(server.host, server.port, timeout=10, sock=s)


def open_channel(server: u.TestServer, source: str = "127.0.0.1") -> u.SecureChannel:
    """HEL/ACK with 65535-byte buffers, then OPN under security None."""
    c = connect_from(server, source)
    c.hello(server.url, receive_buffer_size=65535, send_buffer_size=65535)
    ch = u.SecureChannel(c, u.NONE, None)
    ch.open()
    return ch


# A request of a service the server does not offer (ModifyMonitoredItems), 60 KB long:
# the server reads all of it and answers with a ServiceFault from its header alone (here
# for the session it does not name).
UNSUPPORTED_REQUEST = 763


def large_request(ch: u.SecureChannel) -> None:
    """One request that fills most of a 65535-byte chunk, and its reply."""
    w = u.Writer()
    ch.header().encode(w)
    reply = ch.request(UNSUPPORTED_REQUEST, w.bytes() + b"\0" * CHUNK_BODY)
    if reply.kind != "MSG" or reply.type_id != u.Id.ServiceFault:
        raise u.UaError(f"unexpected reply {reply!r}")


def send_unfinished(ch: u.SecureChannel, total: int, request_id: int) -> None:
    """Intermediate chunks of one request, `total` body bytes in all, and no final chunk."""
    sent = 0
    while sent < total:
        n = min(CHUNK_BODY, total - sent)
        ch.conn.send_raw(ch.build_chunk(b"\0" * n, chunk_type="C", request_id=request_id))
        sent += n


def synced(ch: u.SecureChannel, url: str) -> None:
    """A request and its reply on the channel: the server has taken every chunk sent on
    it before."""
    if not u.get_endpoints(ch, url):
        raise u.UaError("no endpoints")


def close_all(chans: list[u.SecureChannel]) -> None:
    for ch in chans:
        ch.conn.close()


def read_current_time(server: u.TestServer) -> int:
    """A normal client's whole exchange: channel, session, one Read; its status code."""
    s = u.Session(open_channel(server), server.url)
    s.create()
    s.activate_anonymous()
    try:
        return s.read_value(u.CURRENT_TIME).status_code
    finally:
        s.ch.conn.close()


class IdleConnectionsTest(u.ServerTestCase):
    server_args = ("--max-connections", "1100")

    def assertMemory(self, used: int, bound: int, what: str) -> None:
        if sanitized(self.server.proc.pid):
            return
        self.assertLessEqual(used, bound, what)

    CONNECTIONS = 1000
    PER_ADDRESS = 125  # eight addresses, each within its quarter of the 1100 slots

    def warm_up(self) -> tuple[int, int, int]:
        # The first connections load what every one after them shares (the certificate,
        # the code paths, the allocator's arenas); they are not the connections' cost.
        # The server's pid, its thread count and its resident memory after them.
        close_all([open_channel(self.server) for _ in range(4)])
        pid = self.server.proc.pid
        base_threads = baseline(pid)
        return pid, base_threads, rss(pid)

    def test_idle_connections_cost_little_and_their_memory_comes_back(self):
        # Each connection has read and answered one large request before it idles: what
        # its messages took, it gives back.
        pid, base_threads, start = self.warm_up()

        chans: list[u.SecureChannel] = []
        self.addCleanup(close_all, chans)
        for i in range(self.CONNECTIONS):
            ch = open_channel(self.server, f"127.0.0.{2 + i // self.PER_ADDRESS}")
            large_request(ch)
            chans.append(ch)
        time.sleep(IDLE_RELEASE_S + 1.0)
        held = rss(pid)
        per_connection = (held - start) / self.CONNECTIONS
        self.assertEqual(threads(pid), base_threads + self.CONNECTIONS, "one thread per connection")
        self.assertMemory(per_connection, 64 * KiB,
                          f"an idle connection costs {per_connection / KiB:.0f} KiB "
                          f"({start / MiB:.1f} MiB before, {held / MiB:.1f} MiB with {self.CONNECTIONS})")
        # They are still served, the first as the last.
        for ch in (chans[0], chans[-1]):
            self.assertTrue(u.get_endpoints(ch, self.server.url))

        close_all(chans)
        after_threads = settle(pid, base_threads)
        after = rss(pid)
        self.assertLessEqual(after_threads, base_threads, "the connections' threads end")
        self.assertMemory(after - start, 10 * MiB,
                          f"{(after - start) / MiB:.1f} MiB stay after {self.CONNECTIONS} connections closed "
                          f"({start / MiB:.1f} MiB before, {held / MiB:.1f} MiB with them)")

    def test_memory_of_unfinished_messages_comes_back(self):
        # Fifty connections each leave 1 MB of a request unfinished (within the server's
        # budget for them), then go.
        pid, base_threads, start = self.warm_up()
        chans: list[u.SecureChannel] = []
        self.addCleanup(close_all, chans)
        for i in range(50):
            ch = open_channel(self.server, f"127.0.0.{2 + i % 8}")
            send_unfinished(ch, 1_000_000, ch.next_request_id())
            chans.append(ch)
        for ch in chans:
            synced(ch, self.server.url)
        held = rss(pid)
        self.assertGreater(held - start, 40 * MiB, "the unfinished requests are held")
        self.assertEqual(read_current_time(self.server), 0)

        close_all(chans)
        settle(pid, base_threads)
        after = rss(pid)
        self.assertMemory(after - start, 10 * MiB,
                          f"{(after - start) / MiB:.1f} MiB stay after the holders closed "
                          f"({start / MiB:.1f} MiB before, {held / MiB:.1f} MiB while held)")


DAY = 86400
HISTORY_READ_REQ, HISTORY_READ_RES = 664, 667


def read_pages(s: u.Session, start: "int | _dt_module.datetime", end: "int | _dt_module.datetime",
               per_page: int, on_page: Callable[[bytes], None]) -> int:
    """Raw HistoryRead requests of the test Double from `start` to `end` (times or OPC UA
    ticks) of `per_page` values (0: none asked), following the continuation points on the
    session's one connection; `on_page` gets each answer's HistoryData body. The number of
    answers."""
    point = None
    pages = 0
    while True:
        details = u.Writer().boolean(False).datetime(start).datetime(end).uint32(per_page).boolean(False)
        w = u.Writer()
        s.header().encode(w)
        w.extension_body(649, details.bytes())
        w.uint32(0).boolean(False)
        w.array([point], lambda p: w.nodeid(u.TEST_DOUBLE).string(None).uint16(0).string(None).bytestring(p))
        reply = s.ch.request(HISTORY_READ_REQ, w.bytes(), timeout=60)
        u.expect_type(reply, HISTORY_READ_RES)
        r = reply.reader()
        (status, point, data), = r.array(lambda: (r.status(), r.bytestring(), r.extension_object()))
        if status != 0:
            raise u.UaError(f"history read: {u.status_name(status)}")
        on_page(data.body or b"")
        pages += 1
        if not point:
            return pages


def read_day(s: u.Session, per_page: int) -> list[float]:
    """The seeded day of the test Double (ua_test_server --seed-history) read in pages of
    `per_page` values; the values in the order they came."""
    got: list[float] = []

    def on_page(body: bytes) -> None:
        dr = u.Reader(body)
        got.extend(dv.value.value for dv in (dr.array(dr.data_value) or []))

    read_pages(s, *DAY_RANGE, per_page, on_page)
    return got


def at_once(server: u.TestServer, work: list[Callable[[u.Session], object]], timeout: float = 120) -> list:
    """Each of `work` in a session of its own (from 127.0.0.2 and up), all at once, each
    session closed after it; what each returned, or the exception it raised."""
    def run(results: list, k: int) -> None:
        try:
            s = u.Session(open_channel(server, f"127.0.0.{2 + k}"), server.url)
            s.create()
            s.activate_anonymous()
            results[k] = work[k](s)
            s.close()
            s.ch.conn.close()
        except Exception as e:  # noqa: BLE001 - returned to the caller
            results[k] = e

    results: list = [None] * len(work)
    threads_ = [threading.Thread(target=run, args=(results, k)) for k in range(len(work))]
    for t in threads_:
        t.start()
    for t in threads_:
        t.join(timeout)
    return results


class HistoryReadMemoryTest(u.ServerTestCase):
    server_args = ("--seed-history", str(DAY))

    def test_memory_of_four_sessions_reading_a_day_at_once_comes_back(self):
        # Each session reads the whole day of the memory back end twice (without a count
        # and in pages of 1000), all four at once, and closes.
        pid = self.server.proc.pid
        read_current_time(self.server)
        base_threads = baseline(pid)
        start = rss(pid)

        results = at_once(self.server, [lambda s: [read_day(s, 0), read_day(s, 1000)]] * 4)
        for k, r in enumerate(results):
            self.assertNotIsInstance(r, Exception, f"session {k}: {r}")
            self.assertIsNotNone(r, f"session {k} did not finish")
            for values in r:
                self.assertEqual(values, [float(i) for i in range(DAY)], f"session {k} read the whole day")
        settle(pid, base_threads)
        after = rss(pid)
        if not sanitized(pid):
            self.assertLessEqual(after - start, 10 * MiB,
                                 f"{(after - start) / MiB:.1f} MiB stay after four sessions read a day "
                                 f"({start / MiB:.1f} MiB before)")


MONTH, MILLION = 30 * DAY, 1_000_000
# Row i of the seed, the Double i, is i seconds after the day's first, in OPC UA ticks.
SEED_TICKS = u.datetime_to_ticks(DAY_RANGE[0])
SECOND = 10_000_000
# A seeded row as a read with source time-stamps returns it: the encoding mask (value and
# source time-stamp), the Variant's type (Double), the value and the time.
SEEDED_ROW = struct.Struct("<BBdq")


class RowCheck:
    """The pages of a read checked against the seeded rows due from `first` on, one way
    (`step` 1 or -1), as they come: a read of a month keeps no list of its values."""

    def __init__(self, first: int, step: int) -> None:
        self.next, self.step = first, step

    def __call__(self, body: bytes) -> None:
        (count,) = struct.unpack_from("<i", body)
        if len(body) != 4 + SEEDED_ROW.size * max(count, 0):
            raise AssertionError(f"a page of {count} values in {len(body)} bytes")
        i = self.next
        for row in SEEDED_ROW.iter_unpack(memoryview(body)[4:]):
            if row != (5, 11, float(i), SEED_TICKS + i * SECOND):
                raise AssertionError(f"{row} where row {i} was due")
            i += self.step
        self.next = i


def read_rows(s: u.Session, first: int, last: int, per_page: int) -> int:
    """Reads the seeded rows `first` to `last` (newest first when first > last) and checks
    every one; the number of answers. The read starts at row `first`'s time and its end
    time, which it leaves out whichever way it runs, is one row past `last`."""
    step = 1 if first <= last else -1
    start, end = SEED_TICKS + first * SECOND, SEED_TICKS + (last + step) * SECOND
    check = RowCheck(first, step)
    pages = read_pages(s, start, end, per_page, check)
    if check.next != last + step:
        raise AssertionError(f"the read stopped before row {check.next}, not after row {last}")
    return pages


def reset_peak(pid: int) -> None:
    """Starts the process's peak resident memory (VmHWM) again from what it holds now."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class HistoryMonthMemoryTest(u.ServerTestCase):
    """A month of one-second rows (2,592,000) in the memory back end: what it holds, what
    a million rows read without a count add at their peak, what four sessions paging it at
    once leave. Memory figures only, so only against a server without sanitizers (which
    would also take minutes over the reads)."""

    @classmethod
    def setUpClass(cls) -> None:
        # What the month adds is measured from the same server without it.
        bare = u.TestServer()
        try:
            bare.start()
            read_current_time(bare)
            if sanitized(bare.proc.pid):
                raise unittest.SkipTest("memory figures are of a server without sanitizers")
            cls.bare = rss(bare.proc.pid)
        finally:
            bare.cleanup()
        cls.server_args = ("--seed-history", str(MONTH))
        super().setUpClass()

    def assertRowsTakeAtMost(self, held: int, per_row: int, what: str) -> None:
        grew = (held - self.bare) / MONTH
        self.assertLessEqual(grew, per_row, f"{what}: {grew:.1f} bytes a row ({self.bare / MiB:.1f} MiB without "
                                            f"the month, {held / MiB:.1f} MiB with it)")

    def test_a_month_of_rows_takes_at_most_64_bytes_a_row(self):
        read_current_time(self.server)
        self.assertRowsTakeAtMost(rss(self.server.proc.pid), 64, "the month held")

    def test_a_million_rows_read_without_a_count_add_at_most_64_mib_at_their_peak(self):
        pid = self.server.proc.pid
        s = u.Session(open_channel(self.server), self.server.url)
        s.create()
        s.activate_anonymous()
        self.addCleanup(s.ch.conn.close)
        read_rows(s, 0, 9, 0)  # the session's first read is not the million's cost
        start = rss(pid)
        reset_peak(pid)
        read_rows(s, 0, MILLION - 1, 0)
        grew = proc_status(pid, "VmHWM") * KiB - start
        self.assertLessEqual(grew, 64 * MiB, f"the peak {grew / MiB:.1f} MiB above the {start / MiB:.1f} MiB before")

    def test_four_sessions_paging_the_month_at_once_leave_only_the_rows(self):
        # By 1000 and without a count, oldest and newest first, all four at once.
        pid = self.server.proc.pid
        read_current_time(self.server)
        base_threads = baseline(pid)
        start = rss(pid)
        reads = [(0, MONTH - 1, 1000), (0, MONTH - 1, 0), (MONTH - 1, 0, 1000), (MONTH - 1, 0, 0)]
        results = at_once(self.server, [lambda s, r=r: read_rows(s, *r) for r in reads], timeout=240)
        for r, got in zip(reads, results):
            self.assertNotIsInstance(got, Exception, f"the read {r}: {got}")
            self.assertIsNotNone(got, f"the read {r} did not finish")
        settle(pid, base_threads)
        after = rss(pid)
        self.assertLessEqual(after - start, 10 * MiB, f"{(after - start) / MiB:.1f} MiB stay after four sessions "
                                                      f"paged the month ({start / MiB:.1f} MiB before)")
        self.assertRowsTakeAtMost(after, 64, "after the reads")


class UnfinishedMessageBudgetTest(u.ServerTestCase):
    # Room for two unfinished requests of 2.5 MB, each within a connection's own 4 MB.
    BUDGET = 6_000_000
    server_args = ("--chunk-budget", str(BUDGET))

    def fill_until_refused(self, ch: u.SecureChannel, limit: int) -> tuple[int, u.Frame]:
        """Sends intermediate chunks one at a time, each after the last was taken, until
        the server answers; returns the body bytes it took and its answer."""
        rid = ch.next_request_id()
        sent = 0
        while sent < limit:
            try:
                ch.conn.send_raw(ch.build_chunk(b"\0" * CHUNK_BODY, chunk_type="C", request_id=rid))
            except OSError:
                break  # closed: its answer is read below
            f = ch.conn.recv(0.05)
            if f.kind != "TIMEOUT":
                return sent, f
            sent += CHUNK_BODY
        return sent, ch.conn.recv(2.0)

    def test_past_the_budget_a_chunk_is_refused_and_a_normal_client_is_served(self):
        first = open_channel(self.server, "127.0.0.2")
        self.addCleanup(first.conn.close)
        send_unfinished(first, 2_500_000, first.next_request_id())
        second = open_channel(self.server, "127.0.0.3")
        self.addCleanup(second.conn.close)
        send_unfinished(second, 2_500_000, second.next_request_id())
        synced(first, self.server.url)
        synced(second, self.server.url)
        self.assertEqual(read_current_time(self.server), 0)

        third = open_channel(self.server, "127.0.0.4")
        self.addCleanup(third.conn.close)
        taken, f = self.fill_until_refused(third, 3_500_000)
        self.assertEqual(f.kind, "ERR", f"no refusal after {taken} bytes: {f!r}")
        self.assertEqual(u.status_name(f.status), "BadTcpNotEnoughResources", f.reason)
        self.assertLess(taken, 1_500_000, "refused at the server's budget, not at the connection's own limit")
        self.assertTrue(third.conn.closed_by_peer(), "the refused connection is closed")
        # The holders within the budget keep their requests and are served, as others are.
        for ch in (first, second):
            synced(ch, self.server.url)
        self.assertEqual(read_current_time(self.server), 0)

        # What a holder held is the budget's again once it goes.
        first.conn.close()
        baseline(self.server.proc.pid)  # its thread has ended
        fourth = open_channel(self.server, "127.0.0.5")
        self.addCleanup(fourth.conn.close)
        taken, f = self.fill_until_refused(fourth, 2_500_000)
        self.assertEqual(f.kind, "TIMEOUT", f"refused after {taken} bytes: {f!r}")


if __name__ == "__main__":
    unittest.main()
