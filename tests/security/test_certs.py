"""Client certificates as a hostile client presents them, and the server's own certificate.

The default test server accepts every valid client certificate; the trust-list class runs
it with --trust-list, where only certificates in <pki>/trusted/certs are accepted."""

import datetime as dt
import shutil
import subprocess
import unittest

import uaraw as u

POLICY = "Basic256Sha256"
NOW = dt.datetime.now(dt.timezone.utc)


def refusal(ch: u.SecureChannel) -> tuple[str, str]:
    """What the server answered an OpenSecureChannel with, and whether it then closed."""
    reply = ch.open(check=False, timeout=10.0)
    after = ch.conn.recv(5.0).kind if reply.kind == "ERR" else "-"
    return (reply.kind if reply.kind != "ERR" else "ERR " + u.status_name(reply.status or 0)), after


class AcceptAllTest(u.ServerTestCase):
    def test_certificates_out_of_period_or_use_get_an_err_and_the_connection_ends(self):
        cases = [
            ("expired", dict(not_before=NOW - dt.timedelta(days=30), not_after=NOW - dt.timedelta(days=1)),
             "BadCertificateTimeInvalid"),
            ("not yet valid", dict(not_before=NOW + dt.timedelta(days=1), not_after=NOW + dt.timedelta(days=30)),
             "BadCertificateTimeInvalid"),
            ("no digital signature", dict(key_usage=u.x509.KeyUsage(
                digital_signature=False, content_commitment=False, key_encipherment=True, data_encipherment=True,
                key_agreement=False, key_cert_sign=False, crl_sign=False, encipher_only=False,
                decipher_only=False)), "BadCertificateUseNotAllowed"),
        ]
        for name, kw, status in cases:
            for mode in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT):
                with self.subTest(name, mode=mode):
                    ch = self.channel(POLICY, mode, cert=u.make_certificate(**kw))
                    self.assertEqual(refusal(ch), ("ERR " + status, "CLOSED"))
        # A valid client is served all along.
        s = self.session(POLICY, u.MODE_SIGN_AND_ENCRYPT)
        self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)

    def test_create_session_takes_only_the_channels_certificate_naming_the_application(self):
        own = u.make_certificate(application_uri="urn:uaraw:own")
        other = u.make_certificate(application_uri="urn:uaraw:other")
        cases = [  # (application URI, certificate sent in CreateSession, result)
            ("urn:uaraw:own", own.der, "Good"),
            ("urn:uaraw:someone-else", own.der, "BadCertificateUriInvalid"),
            ("", own.der, "BadCertificateUriInvalid"),
            # Another certificate that does name the URI is not the one the channel checked.
            ("urn:uaraw:other", other.der, "BadSecurityChecksFailed"),
        ]
        for uri, cert, want in cases:
            with self.subTest(uri=uri, want=want):
                ch = self.channel(POLICY, u.MODE_SIGN, cert=own)
                ch.open()
                s = u.Session(ch, self.server.url)
                r = s.create(check=False, client=u.ApplicationDescription(application_uri=uri),
                             client_certificate=cert)
                got = "Good" if r.type_id == u.Id.CreateSessionResponse and not u.is_bad(r.service_result) \
                    else u.status_name(r.service_result)
                self.assertEqual(got, want)

    def test_each_channel_is_checked_and_signed_for_with_its_own_certificate(self):
        # What one channel's certificate passed or proved stands for nothing on another
        # channel, open beside it or after it.
        good = u.make_certificate(application_uri="urn:uaraw:good")
        # The same key, subject and application as the good one, only out of its period.
        expired = u.make_certificate(application_uri="urn:uaraw:good", not_before=NOW - dt.timedelta(days=30),
                                     not_after=NOW - dt.timedelta(days=1))
        other = u.make_certificate(application_uri="urn:uaraw:other", key=u.new_key(fresh=True))
        first = self.channel(POLICY, u.MODE_SIGN_AND_ENCRYPT, cert=good)
        first.open()
        for mode in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT):
            with self.subTest("expired after a good one", mode=mode):
                self.assertEqual(refusal(self.channel(POLICY, mode, cert=expired)),
                                 ("ERR BadCertificateTimeInvalid", "CLOSED"))
        second = self.channel(POLICY, u.MODE_SIGN_AND_ENCRYPT, cert=other)
        second.open()
        one, two = u.Session(first, self.server.url), u.Session(second, self.server.url)
        one.create()
        with self.subTest("the first channel's certificate in the second's CreateSession"):
            r = two.create(check=False, client=u.ApplicationDescription(application_uri="urn:uaraw:good"),
                           client_certificate=good.der)
            self.assertEqual(u.status_name(r.service_result), "BadSecurityChecksFailed")
        two.create()
        with self.subTest("the first channel's key signing the second's ActivateSession"):
            pol = second.policy
            signed = pol.sign(good.key, (two.server_certificate or second.server_certificate) + two.server_nonce)
            r = two.activate(two.anonymous_token(), check=False, signature=(pol.asym_signature_uri, signed))
            self.assertEqual(u.status_name(r.service_result), "BadApplicationSignatureInvalid")
        # Each channel's own certificate serves it, whichever opened last.
        one.activate_anonymous()
        two.activate_anonymous()
        for s in (one, two):
            self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)

    def test_the_server_certificate_is_an_application_instance_certificate(self):
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", str(self.server.pki / "cert.pem")],
                              check=True, capture_output=True, text=True).stdout
        ch = self.channel()
        ch.open()
        app_uri = u.get_endpoints(ch, self.server.url)[0].server.application_uri
        self.assertTrue(app_uri)
        self.assertIn("CA:FALSE", text)
        self.assertNotIn("CA:TRUE", text)
        self.assertRegex(text, r"Subject: CN = \S+")
        sans = text.split("X509v3 Subject Alternative Name:", 1)[1].splitlines()[1].strip()
        names = [n.strip() for n in sans.split(",")]
        self.assertIn("URI:" + app_uri, names)
        self.assertIn("IP Address:" + self.server.host, names)
        # The URI is named once, as a URI, and no address poses as a host name or a URI.
        self.assertEqual([n for n in names if app_uri in n], ["URI:" + app_uri])
        self.assertNotIn("DNS:" + self.server.host, names)
        self.assertNotIn("URI:" + self.server.host, names)
        self.assertIn("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment", text)
        self.assertIn("TLS Web Server Authentication, TLS Web Client Authentication", text)


class TrustListTest(u.ServerTestCase):
    server_args = ("--trust-list",)

    def test_a_trusted_channel_vouches_for_no_other_certificate(self):
        trusted = u.make_certificate(application_uri="urn:uaraw:trusted", key=u.new_key(fresh=True))
        folder = self.server.pki / "trusted" / "certs"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "vouching.der").write_bytes(trusted.der)
        s = self.session(POLICY, u.MODE_SIGN_AND_ENCRYPT, cert=trusted)
        cases = [
            ("the same subject and application under another key",
             u.make_certificate(application_uri="urn:uaraw:trusted", key=u.new_key(fresh=True))),
            ("the trusted key in a certificate nobody trusted",
             u.make_certificate(application_uri="urn:uaraw:trusted", key=trusted.key)),
        ]
        for name, cert in cases:
            for mode in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT):
                with self.subTest(name, mode=mode):
                    self.assertEqual(refusal(self.channel(POLICY, mode, cert=cert)),
                                     ("ERR BadCertificateUntrusted", "CLOSED"))
        self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)
        # And a new channel of the trusted one is checked and served as the first was.
        self.assertEqual(self.session(POLICY, u.MODE_SIGN, cert=trusted).read_value(u.CURRENT_TIME).status_code, 0)

    def test_an_untrusted_certificate_is_kept_in_rejected_and_works_once_moved_to_trusted(self):
        cert = u.make_certificate(application_uri="urn:uaraw:newcomer")
        thumb = cert.thumbprint.hex()
        for mode in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT):
            with self.subTest(mode=mode):
                self.assertEqual(refusal(self.channel(POLICY, mode, cert=cert)),
                                 ("ERR BadCertificateUntrusted", "CLOSED"))
        rejected = self.server.pki / "rejected" / "certs" / (thumb + ".der")
        self.assertEqual(rejected.read_bytes(), cert.der)
        # Out of period stays refused for its own reason even once trusted.
        old = u.make_certificate(not_before=NOW - dt.timedelta(days=30), not_after=NOW - dt.timedelta(days=1))
        old_path = self.server.pki / "trusted" / "certs" / "old.der"
        old_path.write_bytes(old.der)
        self.assertEqual(refusal(self.channel(POLICY, u.MODE_SIGN, cert=old)), ("ERR BadCertificateTimeInvalid",
                                                                               "CLOSED"))
        # The operator's move trusts it, without a restart.
        shutil.move(str(rejected), str(self.server.pki / "trusted" / "certs" / rejected.name))
        s = self.session(POLICY, u.MODE_SIGN_AND_ENCRYPT, cert=cert)
        self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)
        # None needs no certificate and stays open to everyone.
        self.assertEqual(self.session().read_value(u.CURRENT_TIME).status_code, 0)


if __name__ == "__main__":
    unittest.main()
