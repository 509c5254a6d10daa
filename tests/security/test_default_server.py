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

    def test_a_structure_value_decodes_by_the_definitions_the_server_gives(self):
        """A client that knows only the built-in types reads ServerStatus (i=2256) as bytes
        and decodes them by the DataTypeDefinitions it reads: the record's, then those of
        the structures and enumerations its fields name."""
        s = self.session()
        definitions = {}

        def definition(type_id):
            if type_id not in definitions:
                dv = s.read_value(type_id, ATTR_DATA_TYPE_DEFINITION)
                self.assertEqual(dv.status_code, 0, "DataTypeDefinition of %s" % type_id)
                eo = dv.value.value
                self.assertIsInstance(eo, u.ExtensionObject, "%s: %r" % (type_id, eo))
                definitions[type_id] = (str(eo.type_id), u.Reader(eo.body))
                kind, r = definitions[type_id]
                if kind == STRUCTURE_DEFINITION:
                    encoding, _base, _structure_type = r.nodeid(), r.nodeid(), r.int32()
                    fields = r.array(lambda: (r.string(), r.localized_text(), str(r.nodeid()), r.int32(),
                                              r.array(r.uint32), r.uint32(), r.boolean()))
                    definitions[type_id] = (kind, str(encoding), fields)
                else:
                    self.assertEqual(kind, ENUM_DEFINITION, type_id)
                    fields = r.array(lambda: (r.int64(), r.localized_text(), r.localized_text(), r.string()))
                    definitions[type_id] = (kind, None, fields)
                self.assertEqual(r.left(), 0, "the whole definition of %s is read" % type_id)
            return definitions[type_id]

        def decode(type_id, r):
            if type_id in BUILT_IN:
                return getattr(r, BUILT_IN[type_id])()
            kind, _encoding, fields = definition(type_id)
            if kind == ENUM_DEFINITION:
                value = r.int32()
                self.assertIn(value, [f[0] for f in fields], "one of %s's values" % type_id)
                return value
            out = {}
            for name, _description, field_type, value_rank, _dims, _max, optional in fields:
                self.assertEqual((value_rank, optional), (-1, False), name)
                out[name] = decode(field_type, r)
            return out

        status, state, product = s.read(["i=2256", "i=2259", "i=2261"])
        eo = status.value.value
        kind, encoding, _ = definition("i=862")  # ServerStatusDataType
        self.assertEqual((kind, encoding), (STRUCTURE_DEFINITION, str(eo.type_id)), "the value's encoding")
        body = u.Reader(eo.body)
        record = decode("i=862", body)
        self.assertEqual(body.left(), 0, "the definition accounts for every byte of the value")
        self.assertEqual(record["State"], state.value.value)
        self.assertEqual(record["BuildInfo"]["ProductName"], product.value.value)
        now = u.now_ticks()
        self.assertLess(abs(record["CurrentTime"] - now), 5 * 10**7, "CurrentTime is now")
        self.assertLessEqual(record["StartTime"], record["CurrentTime"])


ATTR_DATA_TYPE_DEFINITION = 23
STRUCTURE_DEFINITION, ENUM_DEFINITION = "i=122", "i=123"  # their binary encodings
# The built-in types, and the simple subtypes a client knows by their encoding, that
# ServerStatus and BuildInfo use: the Reader's method for each.
BUILT_IN = {"i=7": "uint32", "i=12": "string", "i=13": "datetime", "i=21": "localized_text", "i=294": "datetime"}


if __name__ == "__main__":
    unittest.main()
