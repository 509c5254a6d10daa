"""Peers the server turns away, as they meet it on the wire and as the operator meets them
in the log: a connection past one address's share of the connection slots, a Hello whose
URL names no endpoint of the server, and password guessing. Each refusal is answered with
its status code and logged at WARNING (the test server's standard error), a burst summed
into a line a second."""

from __future__ import annotations

import re
import socket
import time
import unittest

import uaraw as u
from login_flood import WRONG_PASSWORD, flood

BAD_MAX_CONNECTIONS_REACHED = 0x80B70000
BAD_TCP_ENDPOINT_URL_INVALID = 0x80830000
# One address's share: a quarter of the server's 256 connections.
SHARE = 64


def warnings(log: str, pattern: str) -> list[str]:
    return [l for l in log.splitlines() if l.startswith("WARNING: ") and re.search(pattern, l)]


class RefusedPeersTest(u.ServerTestCase):
    def hello_reply(self, url: str) -> u.Frame:
        c = self.connect()
        c.send_frame("HEL", u.hello_body(url))
        return c.recv(5.0)

    def test_the_connection_past_one_addresss_share_hears_why(self):
        # The share's worth of opened channels from 127.0.0.1; the server holds them all.
        held = [self.channel() for _ in range(SHARE)]
        for ch in held:
            ch.open()
        for i in range(3):
            with self.subTest(i=i):
                c = self.connect()
                if i == 1:
                    c.send_frame("HEL", u.hello_body(self.server.url))
                f = c.recv(5.0)
                self.assertEqual((f.kind, f.status), ("ERR", BAD_MAX_CONNECTIONS_REACHED), f)
                self.assertEqual(c.recv(5.0).kind, "CLOSED")
        # Another address has its own share, and the held channels stay served.
        other = socket.create_connection((self.server.host, self.server.port), timeout=5,
                                         source_address=("127.0.0.2", 0))
        oc = u.Connection(self.server.host, self.server.port, timeout=5, sock=other)
        self.addCleanup(oc.close)
        oc.hello(self.server.url)
        self.assertEqual(u.get_endpoints(held[0], self.server.url)[0].endpoint_url, self.server.url)
        lines = warnings(self.server.log(), r"connection from 127\.0\.0\.1:\d+ refused: the address holds its 64 "
                                            r"connections \(MaxConnectionsPerAddress\)")
        self.assertEqual(len(lines), 1, self.server.log()[-3000:])
        for ch in held:
            ch.conn.close()

    def test_a_hello_naming_another_host_or_port_is_taken_and_an_unknown_path_refused(self):
        path = "/" + self.server.url.split("/", 3)[3]
        taken = [self.server.url, f"opc.tcp://localhost:{self.server.port}{path}",
                 f"opc.tcp://{socket.gethostname()}:{self.server.port}{path}", f"opc.tcp://gateway.example:14840{path}"]
        for url in taken:
            with self.subTest(url=url):
                f = self.hello_reply(url)
                self.assertEqual((f.kind, f.msg_type), ("MSG", "ACK"), f)
        refused = [f"opc.tcp://127.0.0.1:{self.server.port}/other", f"opc.tcp://127.0.0.1:{self.server.port}",
                   f"http://127.0.0.1:{self.server.port}{path}", "opc.tcp://" + "h" * 4100 + path, "not a url"]
        for url in refused:
            with self.subTest(url=url[:60]):
                f = self.hello_reply(url)
                self.assertEqual((f.kind, f.status), ("ERR", BAD_TCP_ENDPOINT_URL_INVALID), f)
        lines = warnings(self.server.log(), r'hello: endpoint URL ".*" from 127\.0\.0\.1:\d+ refused')
        self.assertEqual(len(lines), 1, self.server.log()[-3000:])
        self.assertIn(f'"opc.tcp://127.0.0.1:{self.server.port}/other"', lines[0])

    def session_from(self, source: str) -> u.Session:
        sock = socket.create_connection((self.server.host, self.server.port), timeout=10, source_address=(source, 0))
        c = u.Connection(self.server.host, self.server.port, timeout=10, sock=sock)
        self.addCleanup(c.close)
        c.hello(self.server.url)
        ch = u.SecureChannel(c, u.NONE, None)
        ch.open()
        s = u.Session(ch, self.server.url)
        s.create()
        return s

    def test_refused_logins_are_logged_with_name_and_address_and_a_flood_in_few_lines(self):
        # From addresses of their own: the guesses slow down only the guessing address.
        r = self.session_from("127.0.0.3").activate_username("nobody", "whatever", check=False)
        self.assertEqual(u.status_name(r.service_result), "BadUserAccessDenied")
        start = time.monotonic()
        refused, secs = flood(self.server.url, u.TEST_USER, 2000, source="127.0.0.3")
        self.assertGreaterEqual(refused, 2000)
        time.sleep(1.2)  # the flood's last second is summed up by the next line of any login
        self.session_from("127.0.0.4").activate_username("late", "x", check=False)
        elapsed = time.monotonic() - start
        log = self.server.log()
        self.assertNotIn(WRONG_PASSWORD, log)
        self.assertNotIn("whatever", log)
        self.assertEqual(len(warnings(log, r'user name login of "nobody" from 127\.0\.0\.3 refused')), 1, log[-3000:])
        self.assertEqual(len(warnings(log, r'user name login of "late" from 127\.0\.0\.4 refused')), 1, log[-3000:])
        mine = warnings(log, rf'user name login of "{u.TEST_USER}" from 127\.0\.0\.3 refused')
        print(f"\n{refused} refusals in {secs:.1f} s: {len(mine)} lines", flush=True)
        # One a second for the burst, each with the count of the refusals it stands for.
        self.assertLessEqual(len(mine), elapsed + 2, mine)
        counted = sum(int(m.group(1)) if (m := re.search(r"\((\d+) in [\d.]+ s\)$", l)) else 1 for l in mine)
        self.assertEqual(counted, refused)
        self.assertTrue(any("too many failed logins" in l for l in mine), mine)

if __name__ == "__main__":
    unittest.main()
