"""History continuation points as a hostile or careless client meets them on the wire: a
point the session does not hold (made up, cut short, replayed after use, released, of
another session, of a session that closed, given for another node) is refused with
BadContinuationPointInvalid for its node alone, never read afresh as a new request; the
other nodes of the request are read. A session's limit frees its oldest point for a newer
request, and a request that needs more points than the limit gets BadNoContinuationPoints.
A browse point that was freed is refused the same way.

The server is ua_test_server over its memory back end with 5,000 seeded one-second rows
of the test Double (row i holds the Double i) and a limit of three points per session."""

from __future__ import annotations

import datetime as dt
import os
import unittest

import uaraw as u

HISTORY_READ_REQ, HISTORY_READ_RES = 664, 667
READ_RAW_DETAILS = 649
BROWSE_REQ, BROWSE_RES = 527, 530
BROWSE_NEXT_REQ, BROWSE_NEXT_RES = 533, 536

GOOD = 0
BAD_CONTINUATION_POINT_INVALID = 0x804A0000
BAD_NO_CONTINUATION_POINTS = 0x804B0000

ROWS = 5000
LIMIT = 3  # points per session
PAGE = 7
T0 = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
CURRENT_TIME = "i=2258"  # a node the memory back end holds no history of


def at(i: int) -> dt.datetime:
    return T0 + dt.timedelta(seconds=i)


def history_read(s: u.Session, nodes: list[tuple[str, bytes | None]], release: bool = False,
                 start: int = 0, end: int = ROWS - 1) -> list[tuple[int, bytes | None, list[float]]]:
    """A raw HistoryRead of `nodes` (node, continuation point), PAGE values per node;
    (status, continuation point, values) per node."""
    details = u.Writer()
    details.boolean(False).datetime(at(start)).datetime(at(end)).uint32(PAGE).boolean(False)
    w = u.Writer()
    s.header().encode(w)
    w.extension_body(READ_RAW_DETAILS, details.bytes())
    w.uint32(2).boolean(release)  # both time-stamps
    w.array(nodes, lambda n: w.nodeid(n[0]).string(None).uint16(0).string(None).bytestring(n[1]))
    reply = s.ch.request(HISTORY_READ_REQ, w.bytes())
    u.expect_type(reply, HISTORY_READ_RES)
    r = reply.reader()

    def result():
        status, point, data = r.status(), r.bytestring(), r.extension_object()
        values = []
        if data.body:
            dr = u.Reader(data.body)
            values = [dv.value.value for dv in (dr.array(dr.data_value) or [])]
        return status, point, values

    return r.array(result) or []


def first_point(s: u.Session, node: str = u.TEST_DOUBLE) -> bytes:
    status, point, values = history_read(s, [(node, None)])[0]
    assert status == GOOD and point and values == list(range(PAGE)), (u.status_name(status), values)
    return point


class HistoryPointTest(u.ServerTestCase):
    server_args = ("--seed-history", str(ROWS), "--max-history-continuation-points", str(LIMIT))

    def assertRefused(self, result, what: str) -> None:
        status, point, values = result
        self.assertEqual(u.status_name(status), u.status_name(BAD_CONTINUATION_POINT_INVALID), what)
        self.assertIsNone(point, what)
        self.assertEqual(values, [], what)

    def test_a_point_the_session_does_not_hold_is_refused_for_its_node_alone(self):
        s = self.session()
        used = first_point(s)
        self.assertEqual(len(used), 16)
        status, _, values = history_read(s, [(u.TEST_DOUBLE, used)])[0]
        self.assertEqual((status, values), (GOOD, list(range(PAGE, 2 * PAGE))))
        released = first_point(s)
        self.assertEqual(history_read(s, [(u.TEST_DOUBLE, released)], release=True)[0][0], GOOD)
        other = self.session()
        foreign = first_point(other)
        closing = self.session()
        of_closed = first_point(closing)
        closing.close()
        for_other_node = first_point(s)

        cases = [
            ("made up", os.urandom(16), u.TEST_DOUBLE),
            ("cut short", used[:15], u.TEST_DOUBLE),
            ("one byte more", used + b"\0", u.TEST_DOUBLE),
            ("a browse point's form", b"\x01\x00", u.TEST_DOUBLE),
            ("replayed after use", used, u.TEST_DOUBLE),
            ("released", released, u.TEST_DOUBLE),
            ("another session's", foreign, u.TEST_DOUBLE),
            ("of a session that closed", of_closed, u.TEST_DOUBLE),
            ("given for another node", for_other_node, CURRENT_TIME),
        ]
        for what, point, node in cases:
            # A range shorter than a page (its end left out), so that the fresh read takes no
            # point of the three.
            fresh, bad = history_read(s, [(u.TEST_DOUBLE, None), (node, point)], end=PAGE - 1)
            self.assertEqual(fresh[:2], (GOOD, None), what)
            self.assertEqual(fresh[2], list(range(PAGE - 1)), f"{what}: the other node is read from its start")
            self.assertRefused(bad, what)
        # The other session's point still serves it, and the point kept for the test Double
        # serves this session once it names the node it was given for.
        status, _, values = history_read(other, [(u.TEST_DOUBLE, foreign)])[0]
        self.assertEqual((status, values), (GOOD, list(range(PAGE, 2 * PAGE))))
        status, _, values = history_read(s, [(u.TEST_DOUBLE, for_other_node)])[0]
        self.assertEqual((status, values), (GOOD, list(range(PAGE, 2 * PAGE))))
        # A normal client is served throughout.
        self.assertEqual(self.session().read_value(u.CURRENT_TIME).status_code, GOOD)

    def test_the_limit_frees_the_oldest_point_and_one_request_never_its_own(self):
        s = self.session()
        points = [first_point(s) for _ in range(LIMIT + 1)]
        self.assertRefused(history_read(s, [(u.TEST_DOUBLE, points[0])])[0], "the oldest gave way")
        for p in points[1:]:
            status, _, values = history_read(s, [(u.TEST_DOUBLE, p)])[0]
            self.assertEqual((status, values), (GOOD, list(range(PAGE, 2 * PAGE))))

        s2 = self.session()
        results = history_read(s2, [(u.TEST_DOUBLE, None)] * (LIMIT + 1))
        self.assertEqual([(st, bool(cp)) for st, cp, _ in results[:LIMIT]], [(GOOD, True)] * LIMIT)
        status, point, values = results[LIMIT]
        self.assertEqual(u.status_name(status), u.status_name(BAD_NO_CONTINUATION_POINTS))
        self.assertIsNone(point)
        self.assertEqual(values, list(range(PAGE)), "the page itself still comes")

    def test_a_freed_browse_point_is_refused(self):
        s = self.session()
        w = u.Writer()
        s.header().encode(w)
        w.boolean(False).array([b"\x07\x00", b"\x01"], w.bytestring)
        reply = s.ch.request(BROWSE_NEXT_REQ, w.bytes())
        u.expect_type(reply, BROWSE_NEXT_RES)
        r = reply.reader()

        def result():
            status, _ = r.status(), r.bytestring()
            r.array(lambda: None)
            return status

        self.assertEqual([u.status_name(x) for x in r.array(result)],
                         [u.status_name(BAD_CONTINUATION_POINT_INVALID)] * 2)


if __name__ == "__main__":
    unittest.main()
