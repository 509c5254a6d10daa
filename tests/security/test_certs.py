"""Client certificates as a hostile client presents them, and the server's own certificate.

The default test server accepts every valid client certificate; the trust-list class runs
it with --trust-list, where only certificates in <pki>/trusted/certs are accepted."""

import datetime as dt
import shutil
import subprocess
import time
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


def ca_certificate(name: str, issuer=None, **kw) -> u.ClientCertificate:
    """A CA for a chain: its own fresh key, certificate signing in its key usage."""
    return u.make_certificate(application_uri="urn:uaraw:" + name, common_name="uaraw " + name,
                              key=u.new_key(fresh=True), issuer=issuer, ca=True, **kw)


def issued_by(ca: u.ClientCertificate, name: str, **kw) -> u.ClientCertificate:
    return u.make_certificate(application_uri="urn:uaraw:" + name, common_name="uaraw " + name,
                              issuer=(u.x509.load_der_x509_certificate(ca.der), ca.key), **kw)


def with_chain(leaf: u.ClientCertificate, *cas: u.ClientCertificate) -> u.ClientCertificate:
    """The leaf as a client sends it with its CAs: DER after DER, the leaf's key."""
    return u.ClientCertificate(leaf.der + b"".join(c.der for c in cas), leaf.key, leaf.application_uri)


class ChainTest(u.ServerTestCase):
    """Chains the client sends and the CAs they lead to, against the trust list."""
    server_args = ("--trust-list",)
    server_log = True

    def trust(self, folder: str, cert: u.ClientCertificate, name: str) -> None:
        d = self.server.pki / folder / "certs"
        d.mkdir(parents=True, exist_ok=True)
        (d / (name + ".der")).write_bytes(cert.der)

    def test_a_chain_sent_with_the_leaf_completes_the_path_and_the_session_takes_the_leaf(self):
        root = ca_certificate("root")
        self.trust("trusted", root, "root")
        middle = ca_certificate("middle", issuer=(u.x509.load_der_x509_certificate(root.der), root.key))
        leaf = issued_by(middle, "chained")
        sent = with_chain(leaf, middle)
        # Without the intermediate the path is open: the server has it nowhere.
        self.assertEqual(refusal(self.channel(POLICY, u.MODE_SIGN, cert=leaf)),
                         ("ERR BadCertificateChainIncomplete", "CLOSED"))
        for mode in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT):
            for create_with in ("the chain", "the leaf"):
                with self.subTest(mode=mode, create_session_with=create_with):
                    ch = self.channel(POLICY, mode, cert=sent)
                    ch.open()
                    s = u.Session(ch, self.server.url)
                    r = s.create(check=False, client=u.ApplicationDescription(application_uri=leaf.application_uri),
                                 client_certificate=sent.der if create_with == "the chain" else leaf.der)
                    self.assertEqual(u.status_name(r.service_result), "Good")
                    s.activate_anonymous()
                    self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, 0)
        # The CA sent along is no certificate of the client's own.
        ch = self.channel(POLICY, u.MODE_SIGN, cert=sent)
        ch.open()
        r = u.Session(ch, self.server.url).create(
            check=False, client=u.ApplicationDescription(application_uri=middle.application_uri),
            client_certificate=middle.der)
        self.assertEqual(u.status_name(r.service_result), "BadSecurityChecksFailed")

    def test_only_basic_constraints_make_a_ca_and_path_lengths_hold(self):
        # Signs certificates by its key usage alone: no CA.
        keyusage_only = ca_certificate("key usage only", basic_constraints=False)
        self.trust("trusted", keyusage_only, "keyusage-only")
        # A root that allows no CA below it, and a CA below it all the same.
        strict = ca_certificate("strict root", path_length=0)
        self.trust("trusted", strict, "strict")
        below_strict = ca_certificate("below strict", issuer=(u.x509.load_der_x509_certificate(strict.der), strict.key))
        # A root that allows one, as the control.
        loose = ca_certificate("loose root", path_length=1)
        self.trust("trusted", loose, "loose")
        below_loose = ca_certificate("below loose", issuer=(u.x509.load_der_x509_certificate(loose.der), loose.key))
        cases = [
            ("under an issuer without basicConstraints", issued_by(keyusage_only, "a"),
             ("ERR BadCertificateIssuerUseNotAllowed", "CLOSED")),
            ("a CA below a pathLenConstraint 0 root", with_chain(issued_by(below_strict, "b"), below_strict),
             ("ERR BadCertificateIssuerUseNotAllowed", "CLOSED")),
            ("directly under the pathLenConstraint 0 root", issued_by(strict, "c"), ("MSG", "-")),
            ("a CA below a pathLenConstraint 1 root", with_chain(issued_by(below_loose, "d"), below_loose),
             ("MSG", "-")),
        ]
        for name, cert, want in cases:
            with self.subTest(name):
                self.assertEqual(refusal(self.channel(POLICY, u.MODE_SIGN_AND_ENCRYPT, cert=cert)), want)

    def test_a_key_below_the_policys_minimum_fails_the_policy_check_with_its_reason(self):
        small = u.make_certificate(application_uri="urn:uaraw:small", key=u.new_key(1024))
        self.trust("trusted", small, "small")
        for mode in (u.MODE_SIGN, u.MODE_SIGN_AND_ENCRYPT):
            with self.subTest(mode=mode):
                self.assertEqual(refusal(self.channel(POLICY, mode, cert=small)),
                                 ("ERR BadCertificatePolicyCheckFailed", "CLOSED"))
        deadline = time.monotonic() + 5.0
        while "1024-bit key" not in self.server.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("1024-bit key does not fit the security policy", self.server.log())


if __name__ == "__main__":
    unittest.main()
