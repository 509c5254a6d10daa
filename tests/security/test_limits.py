"""What one session may hold of the server, as a heavy or hostile client meets it on the
wire: browse continuation points (a real per-session limit, the oldest point given up for
a new one, little memory per held point), subscriptions (a session's own share), monitored
items (the server's limit), the published capabilities that name these limits, and the
length of the client nonce that the server's session signature covers."""

import os
import unittest

import uaraw as u

# Binary encoding ids of the requests and responses used here.
BROWSE_REQ, BROWSE_RES = 527, 530
BROWSE_NEXT_REQ, BROWSE_NEXT_RES = 533, 536
CREATE_SUBSCRIPTION_REQ, CREATE_SUBSCRIPTION_RES = 787, 790
CREATE_ITEMS_REQ, CREATE_ITEMS_RES = 751, 754

SERVER_OBJECT = "i=2253"  # many references: one per page cuts it at once
CAPABILITIES = {  # node -> name, in the order read
    "i=2735": "MaxBrowseContinuationPoints",
    "i=2737": "MaxHistoryContinuationPoints",
    "i=24095": "MaxSessions",
    "i=24096": "MaxSubscriptions",
    "i=24097": "MaxMonitoredItems",
    "i=24098": "MaxSubscriptionsPerSession",
    "i=24104": "MaxMonitoredItemsPerSubscription",
}
# The default server's limits.
DEFAULTS = {
    "MaxBrowseContinuationPoints": 1000,
    "MaxHistoryContinuationPoints": 1000,
    "MaxSessions": 1000,
    "MaxSubscriptions": 1000,
    "MaxMonitoredItems": 100000,
    "MaxSubscriptionsPerSession": 100,
    "MaxMonitoredItemsPerSubscription": 100000,
}


def read_capabilities(s):
    got = s.read(list(CAPABILITIES))
    return {name: (d.value.value if d.value else None) for name, d in zip(CAPABILITIES.values(), got)}


def browse(s, nodes, max_refs):
    """Browse of `nodes` (forward, all types) with at most `max_refs` references each;
    returns (status, continuation point, reference count) per node."""
    w = u.Writer()
    s.header().encode(w)
    w.nodeid(u.NULL_NODE).datetime(None).uint32(0)  # no view
    w.uint32(max_refs)
    w.array(nodes, lambda n: w.nodeid(n).uint32(0).nodeid(u.NULL_NODE).boolean(True).uint32(0).uint32(0x3F))
    reply = s.ch.request(BROWSE_REQ, w.bytes())
    u.expect_type(reply, BROWSE_RES)
    return decode_browse_results(reply)


def browse_next(s, points, release=False):
    w = u.Writer()
    s.header().encode(w)
    w.boolean(release)
    w.array(points, w.bytestring)
    reply = s.ch.request(BROWSE_NEXT_REQ, w.bytes())
    u.expect_type(reply, BROWSE_NEXT_RES)
    return decode_browse_results(reply)


def decode_browse_results(reply):
    r = reply.reader()

    def reference():
        r.nodeid(), r.boolean(), r.expanded_nodeid(), r.qualified_name(), r.localized_text(), r.uint32()
        r.expanded_nodeid()

    def result():
        status, point = r.status(), r.bytestring()
        return status, point, len(r.array(reference) or [])

    return r.array(result) or []


def create_subscription(s):
    """(service result, subscription id) of a CreateSubscription of this session."""
    w = u.Writer()
    s.header().encode(w)
    w.double(1000.0).uint32(0).uint32(0).uint32(0).boolean(True).byte(0)
    reply = s.ch.request(CREATE_SUBSCRIPTION_REQ, w.bytes())
    if reply.type_id != CREATE_SUBSCRIPTION_RES:
        return reply.service_result, 0
    return reply.service_result, reply.reader().uint32()


def create_items(s, subscription_id, count):
    """Statuses of `count` disabled items on the test Double, made in one request."""
    w = u.Writer()
    s.header().encode(w)
    w.uint32(subscription_id).uint32(2)
    w.array(range(count), lambda i: (
        w.nodeid(u.TEST_DOUBLE).uint32(u.ATTR_VALUE).string(None).qualified_name(u.QualifiedName()),
        w.uint32(0),  # Disabled: counted, never sampled
        w.uint32(i).double(10000.0).extension_object(None).uint32(1).boolean(True)))
    reply = s.ch.request(CREATE_ITEMS_REQ, w.bytes())
    u.expect_type(reply, CREATE_ITEMS_RES)
    r = reply.reader()

    def result():
        status = r.status()
        r.uint32(), r.double(), r.uint32(), r.extension_object()
        return status

    return r.array(result) or []


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class ContinuationPointTest(u.ServerTestCase):
    def test_a_full_store_gives_up_its_oldest_point_for_a_new_browse(self):
        s = self.session()
        limit = read_capabilities(s)["MaxBrowseContinuationPoints"]
        self.assertEqual(limit, DEFAULTS["MaxBrowseContinuationPoints"], "a real limit is published")
        held = browse(s, [SERVER_OBJECT] * limit, 1)
        self.assertEqual([(st, len(cp or b""), n) for st, cp, n in held], [(0, 2, 1)] * limit)

        newer = browse(s, [SERVER_OBJECT], 1)
        self.assertEqual((newer[0][0], len(newer[0][1] or b"")), (0, 2), "the new browse gets a point")
        status, point, refs = browse_next(s, [held[0][1]])[0]
        # Refused, not Good with nothing: that would read as the end of the list.
        self.assertEqual((status, point, refs), (0x804A0000, None, 0), "the oldest point was given up")
        status, point, refs = browse_next(s, [held[1][1]])[0]
        self.assertEqual((status, refs), (0, 1), "the next oldest still serves its list")
        self.assertIsNotNone(point)
        status, _, refs = browse_next(s, [newer[0][1]])[0]
        self.assertEqual((status, refs), (0, 1))

    def test_held_points_cost_little_memory(self):
        # Eight sessions at their limit: 8,000 points on a list of several dozen references.
        sessions = [self.session() for _ in range(8)]
        before = rss_kib(self.server.proc.pid)
        for s in sessions:
            for _ in range(2):
                res = browse(s, [SERVER_OBJECT] * 500, 1)
                self.assertTrue(all(st == 0 and cp for st, cp, _ in res))
        grown = rss_kib(self.server.proc.pid) - before
        self.assertLess(grown, 16 * 1024, f"8,000 held points took {grown} KiB")


class SubscriptionShareTest(u.ServerTestCase):
    def test_one_session_cannot_take_every_subscription(self):
        greedy = self.session()
        caps = read_capabilities(greedy)
        self.assertEqual(caps, DEFAULTS, "the published limits are the enforced ones")
        share = caps["MaxSubscriptionsPerSession"]
        self.assertLess(share, caps["MaxSubscriptions"])
        made, refused = 0, None
        for _ in range(share + 5):
            status, _ = create_subscription(greedy)
            if status != 0:
                refused = status
                break
            made += 1
        self.assertEqual((made, u.status_name(refused or 0)), (share, "0x80770000"),
                         "BadTooManySubscriptions at the session's share")
        other = self.session(user=(u.TEST_USER, u.TEST_PASSWORD))
        status, sid = create_subscription(other)
        self.assertEqual((status, sid != 0), (0, True), "another session still gets one")


class MonitoredItemLimitTest(u.ServerTestCase):
    server_args = ("--max-monitored-items", "50")

    def test_the_server_wide_limit_holds_across_sessions_and_is_published(self):
        a, b = self.session(), self.session()
        self.assertEqual(read_capabilities(a)["MaxMonitoredItems"], 50)
        sa, sb = create_subscription(a)[1], create_subscription(b)[1]
        self.assertEqual(create_items(a, sa, 30), [0] * 30)
        got = create_items(b, sb, 30)
        self.assertEqual([u.status_name(x) for x in got], ["Good"] * 20 + ["0x80DB0000"] * 10,
                         "BadTooManyMonitoredItems past the server's limit")
        self.assertEqual(create_items(a, sa, 1), [0x80DB0000])


class ClientNonceTest(u.ServerTestCase):
    def test_a_signed_session_needs_a_client_nonce_of_32_bytes(self):
        cases = [  # (policy, mode, nonce, refused)
            ("Basic256Sha256", u.MODE_SIGN_AND_ENCRYPT, b"", True),
            ("Basic256Sha256", u.MODE_SIGN_AND_ENCRYPT, os.urandom(8), True),
            ("Basic256Sha256", u.MODE_SIGN_AND_ENCRYPT, os.urandom(31), True),
            ("Aes256_Sha256_RsaPss", u.MODE_SIGN, os.urandom(8), True),
            ("Basic256Sha256", u.MODE_SIGN_AND_ENCRYPT, os.urandom(32), False),
            ("Aes128_Sha256_RsaOaep", u.MODE_SIGN, os.urandom(32), False),
            ("None", u.MODE_NONE, b"", False),
        ]
        for policy, mode, nonce, refused in cases:
            with self.subTest(policy=policy, mode=mode, nonce=len(nonce)):
                ch = self.channel(None if policy == "None" else policy, mode)
                ch.open()
                s = u.Session(ch, self.server.url)
                reply = ch.request(u.Id.CreateSessionRequest, s.create_body(client_nonce=nonce))
                if refused:
                    self.assertEqual((reply.type_id, u.status_name(reply.service_result)),
                                     (u.Id.ServiceFault, "BadNonceInvalid"))
                    continue
                self.assertEqual((reply.type_id, reply.service_result), (u.Id.CreateSessionResponse, 0))
                s.create(client_nonce=nonce or None)
                if ch.policy.secure:
                    self.assertTrue(s.server_signature_valid())
                s.activate_anonymous()
                self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)

    def test_a_null_client_nonce_is_refused_too(self):
        ch = self.channel("Basic256Sha256", u.MODE_SIGN_AND_ENCRYPT)
        ch.open()
        s = u.Session(ch, self.server.url)
        body = s.create_body(client_nonce=b"")
        # The empty ByteString's length (0) becomes the null one (-1).
        empty = u.Writer().bytestring(b"").bytes() + u.Writer().bytestring(ch.cert.der).bytes()
        null = u.Writer().int32(-1).bytes() + u.Writer().bytestring(ch.cert.der).bytes()
        self.assertIn(empty, body)
        reply = ch.request(u.Id.CreateSessionRequest, body.replace(empty, null, 1))
        self.assertEqual(u.status_name(reply.service_result), "BadNonceInvalid")


if __name__ == "__main__":
    unittest.main()
