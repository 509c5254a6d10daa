"""Secure channels against a hostile peer, spoken byte by byte: renewals that try to
change what the channel was issued with, messages outside any issued channel or token,
and the ERR that every transport-level refusal sends before the socket closes."""

import time
import unittest

import uaraw as u

BAD_SECURITY_CHECKS_FAILED = u.S["BadSecurityChecksFailed"]
BAD_SECURE_CHANNEL_ID_INVALID = u.S["BadSecureChannelIdInvalid"]
BAD_SECURE_CHANNEL_TOKEN_UNKNOWN = u.S["BadSecureChannelTokenUnknown"]
BAD_TCP_MESSAGE_TOO_LARGE = u.S["BadTcpMessageTooLarge"]


class ChannelTestCase(u.ServerTestCase):
    def assert_refused(self, conn: u.Connection, statuses, what: str, timeout: float = 5.0) -> None:
        """The next frame is an ERR with one of `statuses`, and the server then closes."""
        if isinstance(statuses, int):
            statuses = (statuses,)
        f = conn.recv(timeout)
        self.assertEqual(f.kind, "ERR", f"{what}: {f!r} instead of an ERR")
        self.assertIn(f.status, statuses, f"{what}: {f!r}")
        self.assertTrue(conn.closed_by_peer(), f"{what}: the connection stays open after the ERR")

    def get_endpoints(self, ch: u.SecureChannel, **kw) -> u.Reply:
        ch.send(u.Id.GetEndpointsRequest, u.get_endpoints_body(ch.header(), self.server.url), **kw)
        return ch.recv()


class RenewTest(ChannelTestCase):
    """A Renew keeps the policy, mode and client certificate the channel was issued with."""

    def test_a_renew_that_changes_the_channel_is_refused(self):
        other = u.make_certificate(application_uri="urn:uaraw:intruder", key=u.new_key(2048, fresh=True))
        cases = [  # name, send_open overrides, statuses of the refusal (None: granted)
            ("as issued", {}, None),
            ("downgraded to policy None and mode None", {"policy": u.NONE, "mode": u.MODE_NONE},
             (BAD_SECURITY_CHECKS_FAILED,)),
            ("under another policy", {"policy": u.AES128_SHA256_RSAOAEP}, (BAD_SECURITY_CHECKS_FAILED,)),
            ("in another mode", {"mode": u.MODE_SIGN}, (BAD_SECURITY_CHECKS_FAILED,)),
            # A certificate the trust list does not know may be refused for that first.
            ("signed by another certificate", {"cert": other},
             (BAD_SECURITY_CHECKS_FAILED, u.S["BadCertificateUntrusted"], u.S["BadCertificateInvalid"])),
        ]
        for name, overrides, refusal in cases:
            with self.subTest(name):
                s = self.session(u.BASIC256SHA256, u.MODE_SIGN_AND_ENCRYPT, user=(u.TEST_USER, u.TEST_PASSWORD))
                self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)
                s.ch.send_open(u.RENEW, **overrides)
                if refusal is None:
                    reply = s.ch.recv()
                    self.assertEqual((reply.kind, reply.type_id), ("MSG", u.Id.OpenSecureChannelResponse), reply)
                    self.assertFalse(u.is_bad(reply.service_result), reply)
                    continue
                self.assert_refused(s.ch.conn, refusal, name)

    def test_a_plaintext_request_after_a_downgrading_renew_is_not_served(self):
        s = self.session(u.BASIC256SHA256, u.MODE_SIGN_AND_ENCRYPT, user=(u.TEST_USER, u.TEST_PASSWORD))
        s.ch.send_open(u.RENEW, policy=u.NONE, mode=u.MODE_NONE)
        # The attacker does not wait for the answer: a plaintext Read on the session at once.
        s.ch.send(u.Id.ReadRequest, u.read_body(s.header(), [u.CURRENT_TIME]), mode=u.MODE_NONE, token_id=0)
        frames = []
        while True:
            f = s.ch.conn.recv(5.0)
            if f.kind in ("CLOSED", "TIMEOUT"):
                break
            frames.append(f)
        self.assertEqual([f.kind for f in frames], ["ERR"], frames)
        self.assertEqual(frames[0].status, BAD_SECURITY_CHECKS_FAILED)


class ChannelAndTokenTest(ChannelTestCase):
    """Messages are served only on an issued channel, under a token it issued."""

    def test_messages_outside_an_issued_channel_or_token_end_the_connection(self):
        cases = [  # name, opened first, send overrides, refusal status
            ("MSG before any OpenSecureChannel", False, {}, BAD_SECURE_CHANNEL_ID_INVALID),
            ("MSG on channel 0", True, {"channel_id": 0}, BAD_SECURE_CHANNEL_ID_INVALID),
            ("MSG on another channel", True, {"channel_id": 0x7FFF0001}, BAD_SECURE_CHANNEL_ID_INVALID),
            ("MSG under token 0", True, {"token_id": 0}, BAD_SECURE_CHANNEL_TOKEN_UNKNOWN),
            ("MSG under a token never issued", True, {"token_id": 0x7FFF0001}, BAD_SECURE_CHANNEL_TOKEN_UNKNOWN),
        ]
        for name, opened, overrides, status in cases:
            with self.subTest(name):
                ch = self.channel()
                if opened:
                    ch.open()
                    self.assertEqual(self.get_endpoints(ch).kind, "MSG", "the channel serves before the case")
                self.get_endpoints_send_only(ch, **overrides)
                self.assert_refused(ch.conn, status, name)

    def get_endpoints_send_only(self, ch: u.SecureChannel, **kw) -> None:
        ch.send(u.Id.GetEndpointsRequest, u.get_endpoints_body(ch.header(), self.server.url), **kw)

    def test_a_renew_without_an_issue_is_refused(self):
        ch = self.channel()
        ch.send_open(u.RENEW)
        self.assert_refused(ch.conn, BAD_SECURE_CHANNEL_ID_INVALID, "Renew on channel 0")

    def test_a_second_issue_on_an_open_channel_is_refused(self):
        ch = self.channel()
        ch.open()
        ch.send_open(u.ISSUE)
        self.assert_refused(ch.conn, BAD_SECURITY_CHECKS_FAILED, "Issue on an open channel")

    def test_the_old_token_serves_until_the_new_one_is_used(self):
        ch = self.channel()
        ch.open()
        old = ch.token.token_id
        ch.renew()
        new = ch.token.token_id
        self.assertNotEqual(old, new)
        self.assertEqual(self.get_endpoints(ch, token_id=old).kind, "MSG", "the old token right after the Renew")
        self.assertEqual(self.get_endpoints(ch, token_id=new).kind, "MSG", "the new token")
        self.get_endpoints_send_only(ch, token_id=old)
        self.assert_refused(ch.conn, BAD_SECURE_CHANNEL_TOKEN_UNKNOWN, "the old token after the new one was used")

    def test_a_channel_whose_token_expires_without_a_renew_is_closed(self):
        ch = self.channel()
        start = time.monotonic()
        ch.open(lifetime=800)  # a quarter more for a late renewal: 1000 ms
        self.assertEqual(self.get_endpoints(ch).kind, "MSG")
        self.assert_refused(ch.conn, BAD_SECURE_CHANNEL_TOKEN_UNKNOWN, "an expired token", timeout=10.0)
        self.assertGreaterEqual(time.monotonic() - start, 0.95)


class TransportRefusalTest(ChannelTestCase):
    """Every transport-level refusal sends an ERR with its reason before the close."""

    def test_each_refusal_sends_err_before_closing(self):
        def small_receive_buffer(c):
            c.send_hello(self.server.url, receive_buffer_size=8191)

        def small_send_buffer(c):
            c.send_hello(self.server.url, send_buffer_size=8191)

        def four_gigabytes(c):
            c.hello(self.server.url)
            c.send_frame("MSG", b"\0" * 16, size=0xFFFFFFFF)

        def unknown_type(c):
            c.hello(self.server.url)
            c.send_frame("XYZ", b"\0" * 16)

        def above_the_negotiated_buffer(c):
            # The client sends at most 8192-byte chunks, so that is all the server takes.
            c.hello(self.server.url, send_buffer_size=8192)
            ch = u.SecureChannel(c)
            ch.open()
            body = u.get_endpoints_body(ch.header(), self.server.url, profiles=["p" * 9000])
            ch.send(u.Id.GetEndpointsRequest, body)

        def replayed_sequence_number(c):
            c.hello(self.server.url)
            ch = u.SecureChannel(c)
            ch.open()
            body = u.get_endpoints_body(ch.header(), self.server.url)
            ch.send(u.Id.GetEndpointsRequest, body, sequence_number=ch.sequence_number)
            if ch.recv().kind != "MSG":
                raise AssertionError("the first request is not answered")
            ch.send(u.Id.GetEndpointsRequest, body, sequence_number=ch.sequence_number - 1)

        def malformed_certificate(c):
            c.hello(self.server.url)
            ch = u.SecureChannel(c, u.BASIC256SHA256, u.MODE_SIGN_AND_ENCRYPT, cert=u.default_certificate(),
                                 server_certificate=self.server.server_certificate_der())
            ch.send_open(sender_certificate=b"not a certificate")

        cases = [  # name, what the client does, statuses the ERR may carry
            ("ReceiveBufferSize below 8192", small_receive_buffer, (u.S["BadConnectionRejected"],)),
            ("SendBufferSize below 8192", small_send_buffer, (u.S["BadConnectionRejected"],)),
            ("a 4 GB message size", four_gigabytes, (BAD_TCP_MESSAGE_TOO_LARGE,)),
            ("an unknown message type", unknown_type, (u.S["BadTcpMessageTypeInvalid"],)),
            ("a chunk above the negotiated ReceiveBufferSize", above_the_negotiated_buffer,
             (BAD_TCP_MESSAGE_TOO_LARGE,)),
            ("a replayed sequence number", replayed_sequence_number, (u.S["BadSequenceNumberInvalid"],)),
            ("a sender certificate that is no certificate", malformed_certificate,
             (u.S["BadCertificateInvalid"], BAD_SECURITY_CHECKS_FAILED)),
        ]
        for name, act, statuses in cases:
            with self.subTest(name):
                c = self.connect()
                act(c)
                self.assert_refused(c, statuses, name)

    def test_a_newer_hello_is_acknowledged_in_version_0(self):
        c = self.connect()
        ack = c.hello(self.server.url, protocol_version=1)
        self.assertEqual(ack.protocol_version, 0)
        ch = u.SecureChannel(c)
        ch.open()
        self.assertEqual(self.get_endpoints(ch).kind, "MSG")


class ResponseTooLargeTest(ChannelTestCase):
    """A reply above the client's MaxMessageSize or MaxChunkCount, or above the
    MaxMessageSize the server announced itself, becomes a fault."""

    BROWSE_REQ, BROWSE_RES = 527, 530
    # The XML type dictionary of the standard nodeset: a ByteString of some 350 kB.
    XML_DICTIONARY = "i=8252"

    def browse_body(self, header, nodes) -> bytes:
        """Browse of `nodes`, forward, every reference type, no limit per node."""
        w = u.Writer()
        header.encode(w)
        w.nodeid(u.NULL_NODE).datetime(None).uint32(0).uint32(0)
        w.array(nodes, lambda n: w.nodeid(n).uint32(0).nodeid(u.NULL_NODE).boolean(True).uint32(0).uint32(0x3F))
        return w.bytes()

    def test_a_reply_the_client_cannot_take_is_a_fault_and_the_channel_goes_on(self):
        # Reading the namespace array 1000 times answers with tens of kilobytes.
        namespace_array = "i=2255"

        def past_the_announced_size(s, ack):
            # As many copies of the dictionary as take the reply past what the server
            # announced, which the client's Hello (no limit) leaves the bound.
            size = len(s.read_value(self.XML_DICTIONARY).value.value or b"")
            self.assertGreater(size, 100000, "the dictionary has its value")
            return u.Id.ReadRequest, u.read_body(s.header(), [self.XML_DICTIONARY] * (ack.max_message_size // size + 1))

        cases = [  # name, Hello limits, the request (type id, body) of a session
            ("MaxMessageSize", {"max_message_size": 16384},
             lambda s, ack: (u.Id.ReadRequest, u.read_body(s.header(), [namespace_array] * 1000))),
            ("MaxChunkCount", {"receive_buffer_size": 8192, "max_chunk_count": 3},
             lambda s, ack: (u.Id.ReadRequest, u.read_body(s.header(), [namespace_array] * 1000))),
            ("MaxMessageSize, a Browse", {"max_message_size": 16384},
             lambda s, ack: (self.BROWSE_REQ, self.browse_body(s.header(), ["i=2253"] * 200))),
            ("the server's own MaxMessageSize", {}, past_the_announced_size),
        ]
        for name, limits, request in cases:
            with self.subTest(name):
                c = self.connect()
                ack = c.hello(self.server.url, **limits)
                ch = u.SecureChannel(c)
                ch.open()
                s = u.Session(ch, self.server.url)
                s.create()
                s.activate_anonymous()
                type_id, body = request(s, ack)
                handle = s.ch.request_handle  # the request's own, taken by s.header()
                big = ch.request(type_id, body, timeout=30.0)
                self.assertEqual((big.kind, big.type_id), ("MSG", u.Id.ServiceFault), big)
                self.assertEqual(u.status_name(big.service_result), "BadResponseTooLarge")
                self.assertEqual(big.header.request_handle, handle)
                self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0, "the channel goes on")


if __name__ == "__main__":
    unittest.main()
