"""The default server as a client meets it: what its assembly and default records put on
the wire (the acknowledged limits, the token lifetime cap, the eleven endpoints, the
certificate, the Server object), rather than the records themselves."""

import unittest

import uaraw as u

# (mode, policy) of the endpoints in the order GetEndpoints lists them.
ENDPOINTS = [(u.MODE_NONE, "None")] + [
    (mode, name)
    for mode in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT)
    for name in ("Basic128Rsa15", "Basic256", "Aes128_Sha256_RsaOaep", "Basic256Sha256", "Aes256_Sha256_RsaPss")
]
MAX_TOKEN_LIFETIME = 3600000  # one hour, in milliseconds
UATCP = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary"


class DefaultServerTest(u.ServerTestCase):
    def test_the_listening_chain_answers_hello_and_open(self):
        cases = [  # (asked receive/send buffer size, acknowledged)
            (65535, 65535),
            (8192, 8192),
        ]
        for asked, acked in cases:
            with self.subTest(buffers=asked):
                ack = self.connect().hello(self.server.url, receive_buffer_size=asked, send_buffer_size=asked)
                self.assertEqual((ack.protocol_version, ack.receive_buffer_size, ack.send_buffer_size), (0, acked, acked))
        for asked, revised in [(60000, 60000), (10 * MAX_TOKEN_LIFETIME, MAX_TOKEN_LIFETIME), (0, MAX_TOKEN_LIFETIME)]:
            with self.subTest(lifetime=asked):
                ch = self.channel()
                ch.open(lifetime=asked)
                self.assertEqual(ch.token.revised_lifetime, revised)

    def test_get_endpoints_lists_the_eleven_endpoints_in_order(self):
        ch = self.channel()
        ch.open()
        eps = u.get_endpoints(ch, self.server.url)
        self.assertEqual([(e.security_mode, e.security_policy_uri) for e in eps],
                         [(m, u.URI_PREFIX + p) for m, p in ENDPOINTS])
        cert = self.server.server_certificate_der()
        uri = eps[0].server.application_uri
        self.assertEqual(uri, "urn:127.0.0.1:%d:velmora" % self.server.port)
        for e in eps:
            with self.subTest(mode=e.security_mode, policy=e.security_policy_uri):
                self.assertEqual((e.endpoint_url, e.transport_profile_uri), (self.server.url, UATCP))
                none = e.security_mode == u.MODE_NONE
                deprecated = e.security_policy_uri in (u.BASIC128RSA15.uri, u.BASIC256.uri)
                # The deprecated policies rank below every current one.
                self.assertEqual(e.security_level, 0 if none else e.security_mode - 1 + (0 if deprecated else 2))
                self.assertEqual(e.server_certificate, cert)
                self.assertEqual((e.server.application_uri, e.server.application_type), (uri, 0))
                # One policy per token kind, unique ids; a user name travels encrypted under
                # the channel's own policy (empty URI) or, over None, under Basic256Sha256.
                self.assertEqual([(t.policy_id, t.token_type, t.security_policy_uri) for t in e.user_identity_tokens],
                                 [("Anonymous", u.TOKEN_ANONYMOUS, None),
                                  ("UserName_Basic256Sha256", u.TOKEN_USERNAME, u.BASIC256SHA256.uri) if none
                                  else ("UserName", u.TOKEN_USERNAME, "")])

    def test_the_certificate_names_the_application_and_its_host(self):
        cert = u.x509.load_der_x509_certificate(self.server.server_certificate_der())
        san = cert.extensions.get_extension_for_class(u.x509.SubjectAlternativeName).value
        uri = "urn:127.0.0.1:%d:velmora" % self.server.port
        self.assertIn(uri, san.get_values_for_type(u.x509.UniformResourceIdentifier))
        self.assertIn("127.0.0.1", [str(a) for a in san.get_values_for_type(u.x509.IPAddress)])

    def test_the_server_object_reads_the_application_identity(self):
        s = self.session()
        uri = "urn:127.0.0.1:%d:velmora" % self.server.port
        got = s.read(["i=2254", "i=2255", "i=2262", "i=11705"])  # ServerArray, NamespaceArray, ProductUri, MaxNodesPerRead
        self.assertEqual([d.status_code for d in got], [0] * 4)
        self.assertEqual(got[0].value.value, [uri])
        self.assertEqual(got[1].value.value, ["http://opcfoundation.org/UA/", uri])
        self.assertEqual(got[2].value.value, "urn:oremund:velmora")
        self.assertEqual(got[3].value.value, 1000)


if __name__ == "__main__":
    unittest.main()
