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


class SecuredSessionTest(u.ServerTestCase):
    def test_every_policy_and_mode_carries_a_session_through_a_renew(self):
        for pol in u.SECURE_POLICIES:
            for mode in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT):
                with self.subTest(policy=pol.name, mode=mode):
                    s = self.session(pol, mode, user=(u.TEST_USER, u.TEST_PASSWORD))
                    self.assertTrue(s.server_signature_valid(), "the server's session signature does not verify")
                    self.assertIsNotNone(s.endpoint(), "CreateSession lists no endpoint for this policy and mode")
                    value = float(mode) + 0.5
                    self.assertEqual(s.write([(u.TEST_DOUBLE, u.Variant.double(value))]), [0])
                    first = s.ch.token.token_id
                    s.ch.renew()
                    self.assertNotEqual(s.ch.token.token_id, first)
                    # After the Renew the requests go out under the new token's keys.
                    got = s.read([u.CURRENT_TIME, u.TEST_DOUBLE])
                    self.assertEqual([d.status_code for d in got], [0, 0])
                    self.assertEqual(got[1].value.value, value)
                    self.assertFalse(u.is_bad(s.close().service_result))

    def test_certificates_made_on_the_fly(self):
        import tempfile

        for bits, uri in [(2048, "urn:uaraw:other"), (4096, "urn:uaraw:big")]:  # 4096: the extra padding byte
            with self.subTest(bits=bits):
                cert = u.make_certificate(application_uri=uri, key=u.new_key(bits, fresh=True))
                s = self.session(u.AES128_SHA256_RSAOAEP, u.MODE_SIGN_AND_ENCRYPT, cert=cert)
                self.assertTrue(s.server_signature_valid())
                self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)
                with tempfile.TemporaryDirectory() as d:
                    for der in (True, False):
                        data = cert.write(d, der=der).read_bytes()
                        loaded = (u.x509.load_der_x509_certificate(data) if der
                                  else u.x509.load_pem_x509_certificate(data))
                        self.assertEqual(loaded.public_bytes(u.serialization.Encoding.DER), cert.der)

    def test_a_wrong_signature_is_not_answered_as_if_good(self):
        # The harness itself must be able to produce what the server has to refuse.
        ch = self.channel(u.BASIC256SHA256, u.MODE_SIGN)
        ch.open()
        body = u.get_endpoints_body(ch.header(), self.server.url)
        ch.send(u.Id.GetEndpointsRequest, body, signature=b"\0" * 32)
        r = ch.recv(3.0)
        self.assertTrue(r.kind in ("ERR", "CLOSED", "ABORT") or u.is_bad(r.service_result), r)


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
