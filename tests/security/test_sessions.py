"""Who may use, move and close a session, and what a peer that never logs in can hold:
session takeover over a second channel, a foreign CloseSession, floods of unactivated
sessions, of idle and of Hello-only connections, password guessing, and the null token."""

import re
import socket
import threading
import time

import uaraw as u

# A normal client must get in within this long while a flood is on.
LOGIN_BOUND = 5.0
# The same behind a flood of idle connections, which the server must first take in one by
# one: on a loaded 2-core machine that alone can take seconds. A client locked out is
# refused outright, or kept waiting until the idle ones reach their 10 s Hello deadline.
IDLE_FLOOD_LOGIN_BOUND = 8.0


def login(test, user=None, timeout=5.0):
    """A fresh connection, channel and activated session over None, each step within
    `timeout`; returns the session and how long it all took."""
    server = test.server
    start = time.monotonic()
    c = test.connect(timeout)
    c.hello(server.url)
    ch = u.SecureChannel(c, u.NONE)
    ch.open()
    s = u.Session(ch, server.url)
    s.create()
    if user:
        s.activate_username(*user)
    else:
        s.activate_anonymous()
    return s, time.monotonic() - start


def second_channel(test, s):
    """Another connection that knows the session's token (as a thief would), ready to send
    ActivateSession and CloseSession for it."""
    ch = test.channel()
    ch.open()
    other = u.Session(ch, test.server.url)
    other.token = s.token
    other.session_id = s.session_id
    other.server_nonce = s.server_nonce
    other.server_certificate = s.server_certificate
    other.endpoints = s.endpoints
    return other


class SessionOwnershipTest(u.ServerTestCase):
    def test_a_stolen_token_neither_takes_over_nor_closes_the_session(self):
        cases = [  # (how the second connection activates, refused with)
            ("anonymous", lambda o: o.anonymous_token(), "BadIdentityTokenRejected"),
            ("null token", lambda o: None, "BadIdentityTokenRejected"),
            ("owner's name, wrong password", lambda o: o.username_token(u.TEST_USER, "password2"),
             "BadUserAccessDenied"),
        ]
        for name, token, refused in cases:
            with self.subTest(name):
                owner = self.session(user=(u.TEST_USER, u.TEST_PASSWORD))
                thief = second_channel(self, owner)
                r = thief.activate(token(thief), check=False)
                self.assertEqual((r.type_id, u.status_name(r.service_result)), (u.Id.ServiceFault, refused))
                r = thief.ch.request(u.Id.ReadRequest, u.read_body(thief.header(), [u.CURRENT_TIME]))
                self.assertEqual(u.status_name(r.service_result), "BadSecureChannelIdInvalid")
                self.assertEqual(owner.read_value(u.CURRENT_TIME).status_code, 0, "the owner keeps its session")
                r = thief.close()
                self.assertEqual(u.status_name(r.service_result), "BadSecureChannelIdInvalid")
                self.assertEqual(owner.read_value(u.CURRENT_TIME).status_code, 0, "a foreign close ends nothing")
                self.assertFalse(u.is_bad(owner.close().service_result))

    def test_the_owner_may_move_its_session_to_a_new_channel(self):
        owner = self.session(user=(u.TEST_USER, u.TEST_PASSWORD))
        moved = second_channel(self, owner)
        moved.activate(moved.username_token(u.TEST_USER, u.TEST_PASSWORD))
        self.assertEqual(moved.read_value(u.CURRENT_TIME).status_code, 0)
        r = owner.ch.request(u.Id.ReadRequest, u.read_body(owner.header(), [u.CURRENT_TIME]))
        self.assertEqual(u.status_name(r.service_result), "BadSecureChannelIdInvalid")

    def test_a_null_identity_token_is_an_anonymous_login(self):
        ch = self.channel()
        ch.open()
        s = u.Session(ch, self.server.url)
        s.create()
        r = s.activate(None, check=False)
        self.assertEqual((r.type_id, r.service_result), (u.Id.ActivateSessionResponse, 0))
        self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)


class UserNameEverywhereTest(u.ServerTestCase):
    def test_every_endpoint_takes_a_user_name_under_a_current_policy(self):
        combos = [(u.NONE, u.MODE_NONE)] + [(p, m) for p in u.SECURE_POLICIES
                                           for m in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT)]
        for pol, mode in combos:
            with self.subTest(policy=pol.name, mode=mode):
                s = self.session(pol, mode, user=(u.TEST_USER, u.TEST_PASSWORD))
                ep = s.endpoint()
                ids = [t.policy_id for t in ep.user_identity_tokens]
                self.assertEqual(len(ids), len(set(ids)), "PolicyIds are unique")
                tp = ep.token_policy(u.TOKEN_USERNAME)
                self.assertIn(tp.security_policy_uri or pol.uri, {p.uri for p in u.SECURE_POLICIES},
                              "the password is encrypted under a current policy")
                self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)


class UnactivatedSessionFloodTest(u.ServerTestCase):
    def test_sessions_nobody_activates_cannot_lock_out_a_login(self):
        # More sessions than the table holds (1000), each asking for 50 minutes.
        flooders = []
        for _ in range(4):
            ch = self.channel()
            ch.open()
            flooders.append(u.Session(ch, self.server.url))
        refused = 0
        for i in range(1050):
            r = flooders[i % 4].create(check=False, timeout=3000000.0)
            refused += r.type_id != u.Id.CreateSessionResponse or u.is_bad(r.service_result)
        self.assertEqual(refused, 0, "a full table makes room by closing its oldest unactivated session")
        s, took = login(self, (u.TEST_USER, u.TEST_PASSWORD))
        self.assertLess(took, LOGIN_BOUND)
        self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)
        for f in flooders:
            f.ch.conn.close()
        s2, took = login(self)
        self.assertLess(took, LOGIN_BOUND)
        # A session that someone did activate is never pushed out.
        self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)


class IdleConnectionFloodTest(u.ServerTestCase):
    def open_flood(self, count, hello=False, sources=("127.0.0.1",)):
        """`count` connections, from the loopback addresses `sources` in turn, each sending a
        Hello when `hello`; closed at the test's end."""
        socks = []
        self.addCleanup(lambda: [sk.close() for sk in socks])
        for i in range(count):
            sk = socket.create_connection((self.server.host, self.server.port), timeout=5,
                                          source_address=(sources[i % len(sources)], 0))
            socks.append(sk)
            if hello:
                try:
                    sk.sendall(u.frame("HEL", u.hello_body(self.server.url)))
                except OSError:
                    pass  # already closed to make room for a newer one
        return socks

    def flood(self, hello):
        socks = self.open_flood(300, hello)  # beyond the 256 slots
        try:
            time.sleep(0.2)  # let the server accept the last of them
            _, took = login(self, timeout=IDLE_FLOOD_LOGIN_BOUND)
            return took
        finally:
            for sk in socks:
                sk.close()

    def test_silent_and_hello_only_connections_cannot_lock_out_a_client(self):
        for hello in (False, True):
            with self.subTest(hello=hello):
                self.assertLess(self.flood(hello), IDLE_FLOOD_LOGIN_BOUND)

    def test_pushing_out_idle_connections_holds_up_no_newcomer(self):
        # A login queued behind a flood waits while the server takes the flood in; the
        # connections it pushes out on the way must not add to that. The same number of
        # newcomers is timed twice: spread over five addresses, so that every one fits
        # its address's share and none is pushed out, and all from one address, so that
        # all but the newest 64 are. The machine's pace (a loaded CI host) scales both, so
        # neither login has a deadline of its own.
        def behind(count, sources):
            start = time.monotonic()
            socks = self.open_flood(count, sources=sources)
            login(self, timeout=120.0)
            took = time.monotonic() - start
            for sk in socks:
                sk.close()
            return took

        # Each is timed twice, in turn, and the quicker of each pair compared: a burst of
        # other work on the machine during one of them then does not decide the outcome.
        fits, pushes = [], []
        for _ in range(2):
            fits.append(behind(250, tuple(f"127.0.0.{i}" for i in range(1, 6))))
            pushes.append(behind(300, ("127.0.0.1",)))
        fitting, pushing = min(fits), min(pushes)
        self.assertLess(pushing, 2 * fitting + 1.0, f"{pushing:.2f} s behind 236 pushed out, "
                        f"{fitting:.2f} s behind 250 that fit (runs: {pushes}, {fits})")


class PasswordGuessingTest(u.ServerTestCase):
    server_log = True

    def test_guesses_are_slowed_logged_and_hold_up_no_one_else(self):
        ch = self.channel()
        ch.open()
        s = u.Session(ch, self.server.url)
        s.create()
        took = []
        for i in range(6):
            start = time.monotonic()
            r = s.activate_username(u.TEST_USER, f"guess-{i}", check=False)
            took.append(time.monotonic() - start)
            self.assertEqual(u.status_name(r.service_result), "BadUserAccessDenied")
        self.assertLess(max(took[:3]), 0.4, took)  # a few typing errors cost nothing
        self.assertGreaterEqual(took[3], 0.4, took)
        self.assertGreaterEqual(took[5], 1.5, took)
        self.assertGreater(took[5], took[4], "each further guess waits longer")

        # While the next guess waits, other clients are served at once.
        waiting = threading.Thread(target=lambda: s.activate_username(u.TEST_USER, "guess-7", check=False))
        waiting.start()
        time.sleep(0.3)
        other, t = login(self)
        waiting.join()
        self.assertLess(t, 1.0)

        log = self.server.log()
        warnings = [ln for ln in log.splitlines() if "WARNING" in ln and '"user1"' in ln]
        # A burst is summed into a line a second that counts the refusals it stands for.
        counted = sum(int(m.group(1)) if (m := re.search(r"\((\d+) in [\d.]+ s\)$", ln)) else 1 for ln in warnings)
        self.assertGreaterEqual(counted, 6, log)
        self.assertTrue(all("127.0.0.1" in ln for ln in warnings), warnings)
        self.assertNotIn("guess-", log, "passwords never reach the log")


if __name__ == "__main__":
    import unittest

    unittest.main()
