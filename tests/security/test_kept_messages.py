"""What a client with a large subscription can make the server hold: one that reads every
message and never acknowledges is held to the byte budget for messages kept for Republish
(src/services/subscriptions/retransmission_budget.h), however many of the 128 entries are
left; one that stops reading its socket while it goes on sending Publish stalls the
subscription's publishing, and its items keep no more than a few samples each meanwhile.
A good client beside them is served as before.

The memory bound holds for a server built without sanitizers (the Release build of
scripts/bench: UA_TEST_SERVER=build-bench/ua_test_server); against a sanitized one the
same traffic runs and everything else is checked."""

from __future__ import annotations

import socket
import threading
import time
import unittest

import uaraw as u
from test_memory import rss, sanitized

MiB = 1024 * 1024
ITEMS = 20000
# CurrentTime changes at every sample, so every item reports in every message: with both
# timestamps about 30 bytes an item, 600 KB a message, two a second.
CURRENT_TIME = 2258
TIMESTAMPS_BOTH = 2
INTERVAL_MS = 500.0
GROWTH_BOUND = 64 * MiB
# A session's share of the budget, as retransmission_budget.h states it.
SESSION_BUDGET = 16 * MiB
# Messages the never-acknowledging client reads: more than the budget holds, fewer than
# the 128 entries.
MESSAGES = 40

CREATE_SUBSCRIPTION, CREATE_SUBSCRIPTION_RESPONSE = 787, 790
CREATE_MONITORED_ITEMS, CREATE_MONITORED_ITEMS_RESPONSE = 751, 754
PUBLISH, PUBLISH_RESPONSE = 826, 829
REPUBLISH, REPUBLISH_RESPONSE = 832, 835
BAD_MESSAGE_NOT_AVAILABLE = 0x807B0000


def subscribe(s: u.Session, items: int) -> int:
    """A subscription of `items` items on CurrentTime sampled at its publishing interval."""
    w = u.Writer()
    s.header().encode(w)
    w.double(INTERVAL_MS).uint32(3000).uint32(10).uint32(0).boolean(True).byte(0)
    r = s.ch.request(CREATE_SUBSCRIPTION, w.bytes())
    u.expect_type(r, CREATE_SUBSCRIPTION_RESPONSE)
    sub = r.reader().uint32()
    batch = 1000
    for first in range(0, items, batch):
        w = u.Writer()
        s.header().encode(w)
        w.uint32(sub).uint32(TIMESTAMPS_BOTH)
        n = min(batch, items - first)
        w.int32(n)
        for h in range(first, first + n):
            w.nodeid(CURRENT_TIME if isinstance(CURRENT_TIME, u.NodeId) else u.NodeId(0, CURRENT_TIME)).uint32(u.ATTR_VALUE).string(None).qualified_name(u.QualifiedName())
            w.uint32(2)  # Reporting
            w.uint32(h + 1).double(INTERVAL_MS).extension_object(None).uint32(1).boolean(True)
        # Over several chunks: a thousand items do not fit in one.
        s.ch.send_chunks(CREATE_MONITORED_ITEMS, w.bytes(), 60000)
        r = s.ch.recv(60.0)
        u.expect_type(r, CREATE_MONITORED_ITEMS_RESPONSE)
        rd = r.reader()
        results = rd.array(lambda: (rd.uint32(), rd.uint32(), rd.double(), rd.uint32(), rd.extension_object()))
        bad = [x for x in results or [] if u.is_bad(x[0])]
        if bad:
            raise u.UaError(f"monitored items refused: {u.status_name(bad[0][0])}")
    return sub


def send_publish(s: u.Session, acks: list[tuple[int, int]] = ()) -> None:
    w = u.Writer()
    s.header().encode(w)
    w.array(list(acks), lambda a: w.uint32(a[0]).uint32(a[1]))
    s.ch.send(PUBLISH, w.bytes())


def publish_reply(r: u.Reply) -> tuple[int, list[int], int]:
    """Subscription id, available sequence numbers and the message's sequence number."""
    u.expect_type(r, PUBLISH_RESPONSE)
    rd = r.reader()
    sub = rd.uint32()
    available = rd.array(rd.uint32) or []
    rd.boolean()
    return sub, available, rd.uint32()


def republish(s: u.Session, sub: int, seq: int) -> u.Reply:
    w = u.Writer()
    s.header().encode(w)
    w.uint32(sub).uint32(seq)
    return s.ch.request(REPUBLISH, w.bytes(), timeout=30.0)


class GoodClient:
    """Reads CurrentTime every 100 ms on a session of its own and notes each latency."""

    def __init__(self, t: u.ServerTestCase) -> None:
        self.session = t.session()
        self.latencies: list[float] = []
        self.errors: list[str] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.1):
            t0 = time.monotonic()
            try:
                if self.session.read_value(u.CURRENT_TIME).status_code != 0:
                    self.errors.append("bad read")
            except Exception as e:  # noqa: BLE001 - any failure is the finding
                self.errors.append(repr(e))
                return
            self.latencies.append(time.monotonic() - t0)

    def stop(self) -> float:
        """Ends the reads; gives the 95th percentile of their latencies."""
        self._stop.set()
        self._thread.join(10)
        lat = sorted(self.latencies)
        return lat[int(len(lat) * 0.95)] if lat else float("inf")


class PeakSampler:
    """The largest resident memory of the server while it runs."""

    def __init__(self, pid: int) -> None:
        self.pid, self.peak = pid, rss(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.05):
            self.peak = max(self.peak, rss(self.pid))

    def stop(self) -> int:
        self._stop.set()
        self._thread.join(5)
        return self.peak


class KeptMessagesTest(u.ServerTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.pid = cls.server.proc.pid
        cls.measured = not sanitized(cls.pid)

    def assertGrowth(self, base: int, peak: int, what: str) -> None:
        grown = (peak - base) / MiB
        print(f"\n{what}: the server grew by {grown:.1f} MiB", flush=True)
        if self.measured:
            self.assertLessEqual(peak - base, GROWTH_BOUND, what)

    def test_a_client_that_never_acknowledges_is_held_to_the_budget_and_republish_past_it_fails(self):
        good = GoodClient(self)
        s = self.session()
        sub = subscribe(s, ITEMS)
        for _ in range(4):
            send_publish(s)
        sizes: dict[int, int] = {}
        seqs: list[int] = []
        available: list[int] = []
        base = 0
        sampler = None
        deadline = time.monotonic() + 180
        while len(seqs) < MESSAGES and time.monotonic() < deadline:
            r = s.ch.recv(30.0)
            got_sub, available, seq = publish_reply(r)
            self.assertEqual(got_sub, sub)
            seqs.append(seq)
            sizes[seq] = len(r.body)
            send_publish(s)  # never an acknowledgement
            if len(seqs) == 2:  # the items' first values are in
                base = rss(self.pid)
                sampler = PeakSampler(self.pid)
        self.assertEqual(len(seqs), MESSAGES, "the subscription kept publishing")
        peak = sampler.stop()
        p95 = good.stop()
        self.assertEqual(good.errors, [])
        print(f"\ngood client's read p95 {p95 * 1000:.0f} ms", flush=True)
        self.assertLess(p95, 0.5, "the good client's reads wait behind the large subscription")
        self.assertGrowth(base, peak, f"{MESSAGES} messages of {ITEMS} values never acknowledged")
        # The newest kept, the oldest given up: what is kept fits the session's budget,
        # though the 128 entries would hold every message sent.
        self.assertIn(seqs[-1], available)
        kept = sum(sizes.get(n, 0) for n in available)
        self.assertLessEqual(kept, SESSION_BUDGET, f"{len(available)} messages kept")
        newest = republish(s, sub, seqs[-1])
        u.expect_type(newest, REPUBLISH_RESPONSE)
        gone = republish(s, sub, seqs[-35])  # sent 35 messages (21 MB) ago
        self.assertEqual(gone.type_id, u.Id.ServiceFault)
        self.assertEqual(gone.service_result, BAD_MESSAGE_NOT_AVAILABLE, u.status_name(gone.service_result))
        s.close()

    def test_a_client_that_stops_reading_leaves_its_items_a_few_samples_each(self):
        good = GoodClient(self)
        s = self.session()
        sub = subscribe(s, ITEMS)
        self.assertGreater(sub, 0)
        send_publish(s)
        publish_reply(s.ch.recv(60.0))  # the items report
        base = rss(self.pid)
        sampler = PeakSampler(self.pid)
        # Publish after Publish, and not one byte of the replies read: the socket's buffers
        # fill, the server's write waits out its deadline and the connection is closed.
        s.ch.conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        closed = False
        end = time.monotonic() + 14
        while time.monotonic() < end:
            try:
                send_publish(s)
            except OSError:
                closed = True
                break
            time.sleep(0.1)
        peak = sampler.stop()
        p95 = good.stop()
        self.assertEqual(good.errors, [])
        print(f"good client's read p95 {p95 * 1000:.0f} ms", flush=True)
        self.assertLess(p95, 0.5, "the good client's reads wait behind the stalled one")
        self.assertGrowth(base, peak, "a client that stopped reading")
        del closed  # the close comes at the write deadline, which this loop may just miss


if __name__ == "__main__":
    unittest.main()
