"""Password guessing as a hostile client does it: a few connections, a session on each,
and ActivateSession after ActivateSession with a wrong user-name password, until a count
of refusals. Used by test_refused_peers.py against ua_test_server and, as a program,
by tests/e2e/demo.test.js against the program of scripts/run:

    python3 login_flood.py opc.tcp://127.0.0.1:4840/path USER COUNT [CONNECTIONS]

prints one line "refused N in S s" (N refusals, S seconds) and exits 0."""

from __future__ import annotations

import socket
import sys
import threading
import time
import urllib.parse

import uaraw as u

WRONG_PASSWORD = "not-the-password-7f3a"


def flood(url: str, user: str, count: int, connections: int = 8, source: str = "") -> tuple[int, float]:
    """Sends wrong-password logins over `connections` sessions until at least `count` are
    refused; gives the refusals and the seconds they took. `source` is the local address
    to connect from (the system's choice when empty)."""
    parsed = urllib.parse.urlparse(url)
    refused = 0
    lock = threading.Lock()
    errors: list[str] = []
    conns: list[u.Connection] = []

    def one() -> None:
        nonlocal refused
        try:
            sock = socket.create_connection((parsed.hostname, parsed.port), timeout=30,
                                            source_address=(source, 0) if source else None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = u.Connection(parsed.hostname, parsed.port, timeout=30, sock=sock)
            conns.append(conn)
            conn.hello(url)
            ch = u.SecureChannel(conn, u.NONE, None)
            ch.open()
            s = u.Session(ch, url)
            s.create()
            while True:
                with lock:
                    if refused >= count:
                        return
                r = s.activate_username(user, WRONG_PASSWORD, check=False)
                if r.kind != "MSG":
                    raise u.UaError(f"no reply to ActivateSession: {r!r}")
                if u.is_bad(r.service_result):
                    with lock:
                        refused += 1
        except Exception as e:  # noqa: BLE001 - reported to the caller
            errors.append(repr(e))

    start = time.monotonic()
    threads = [threading.Thread(target=one, daemon=True) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    for c in conns:
        c.close()
    if errors:
        raise u.UaError("login flood: " + errors[0])
    return refused, time.monotonic() - start


if __name__ == "__main__":
    n, secs = flood(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 8)
    print(f"refused {n} in {secs:.1f} s", flush=True)
