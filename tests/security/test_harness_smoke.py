"""The harness against the real server: if these fail, every security test built on the
harness is suspect, so they check the round trips end to end, not the encoders alone."""

import datetime as dt
import unittest

import uaraw as u


class NoneSessionTest(u.ServerTestCase):
    def test_reads_current_time_and_writes_back_the_test_double(self):
        s = self.session()
        now = dt.datetime.now(dt.timezone.utc)
        t = s.read_value(u.CURRENT_TIME)
        self.assertEqual(t.value.type, u.VariantType.DateTime)
        self.assertLess(abs(u.ticks_to_datetime(t.value.value) - now), dt.timedelta(seconds=30))
        # Two different values, so that an echo of the start value or of the first write fails.
        for v in (4.25, -17.5):
            with self.subTest(value=v):
                self.assertEqual(s.write([(u.TEST_DOUBLE, u.Variant.double(v))]), [0])
                got = s.read_value(u.TEST_DOUBLE)
                self.assertEqual((got.status_code, got.value.type, got.value.value), (0, u.VariantType.Double, v))
        self.assertFalse(u.is_bad(s.close().service_result))

    def test_user_name_login_needs_the_right_password(self):
        cases = [  # (password, encrypted with, accepted)
            (u.TEST_PASSWORD, u._UNSET, True),  # the first user token policy's own
            (u.TEST_PASSWORD, u.BASIC256SHA256, True),
            ("password2", u._UNSET, False),
        ]
        for password, encryption, accepted in cases:
            with self.subTest(password=password, encryption=getattr(encryption, "name", "default")):
                ch = self.channel()
                ch.open()
                s = u.Session(ch, self.server.url)
                s.create()
                r = s.activate_username(u.TEST_USER, password, encryption=encryption, check=False)
                if accepted:
                    self.assertEqual((r.type_id, r.service_result), (u.Id.ActivateSessionResponse, 0))
                    self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)
                else:
                    self.assertEqual((r.type_id, u.status_name(r.service_result)),
                                     (u.Id.ServiceFault, "BadUserAccessDenied"))

    def test_endpoints_carry_the_server_certificate_and_token_policies(self):
        ch = self.channel()
        ch.open()
        eps = u.get_endpoints(ch, self.server.url)
        self.assertEqual(eps[0].server_certificate, self.server.server_certificate_der())
        offered = {(e.security_policy_uri, e.security_mode) for e in eps}
        self.assertIn((u.NONE.uri, u.MODE_NONE), offered)
        for e in eps:
            self.assertTrue(e.token_policy(u.TOKEN_ANONYMOUS) and e.token_policy(u.TOKEN_USERNAME), e)


class TransportOutcomeTest(u.ServerTestCase):
    """The outcomes of a receive are told apart."""

    def test_receive_outcomes_against_the_server(self):
        c = self.connect()
        self.assertEqual(c.recv(0.3).kind, "TIMEOUT")  # the server speaks only when spoken to
        c.hello(self.server.url)
        c.send_frame("XYZ", b"\0" * 8)
        self.assertIn(c.recv().kind, ("ERR", "CLOSED"))
        self.assertTrue(c.closed_by_peer(), "the connection stays open after a message of no known type")

    def test_err_and_partial_messages_from_a_peer(self):
        import socket

        for name, sent, kind in [
            ("err", u.frame("ERR", u.Writer().uint32(0x807E0000).string("no such type").bytes()), "ERR"),
            ("ack", u.frame("ACK", u.Writer().uint32(0).uint32(8192).uint32(8192).uint32(0).uint32(0).bytes()), "MSG"),
            ("cut short", u.frame("ACK", b"\0" * 20)[:12], "CLOSED"),
        ]:
            with self.subTest(name):
                a, b = socket.socketpair()
                c = u.Connection("", 0, sock=a)
                self.addCleanup(c.close)
                b.sendall(sent)
                b.close()
                f = c.recv(1.0)
                self.assertEqual(f.kind, kind, f)
                if kind == "ERR":
                    self.assertEqual((f.status, f.reason), (u.S["BadTcpMessageTypeInvalid"], "no such type"))
                if kind == "CLOSED":
                    self.assertEqual(f.partial, sent)

    def test_close_secure_channel_ends_the_connection(self):
        ch = self.channel()
        ch.open()
        ch.close()
        self.assertTrue(ch.conn.closed_by_peer())


if __name__ == "__main__":
    unittest.main()
