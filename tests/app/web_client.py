#!/usr/bin/env python3
"""The browser client's login over the web client API, as the tests drive it.

    web_client.py HOST PORT LOGIN:PASSWORD:COUNT...

For each argument, asks /login for the salt and key of LOGIN, then logs in COUNT times
with pass = md5hex(md5hex(PASSWORD + salt) + key). Prints a JSON list with one object per
argument: the salt answer, the key this client expects for its own address, and for each
login the status, the "session-uid" header and the body.
"""
import hashlib
import http.client
import json
import sys
import urllib.parse


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def get(host, port, path):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.getheader("session-uid"), resp.read().decode(), conn.sock.getsockname()[0]
    finally:
        conn.close()


def attempt(host, port, login, password, count):
    status, _, body, local = get(host, port, "/login?" + urllib.parse.urlencode({"login": login}))
    answer = json.loads(body)
    # The server keys on its view of our address up to the first colon: an IPv6 client's
    # address text begins with a bracket.
    own = "[" if ":" in local else local
    result = {"salt_status": status, "salt_answer": answer, "expected_key": md5hex(own), "logins": []}
    hashed = md5hex(md5hex(password + answer["salt"]) + answer["key"])
    query = urllib.parse.urlencode({"login": login, "pass": hashed})
    for _ in range(count):
        status, uid, body, _ = get(host, port, "/login?" + query)
        result["logins"].append({"status": status, "header": uid, "body": body})
    return result


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    results = []
    for arg in sys.argv[3:]:
        login, password, count = arg.split(":")
        results.append(attempt(host, port, login, password, int(count)))
    print(json.dumps(results))


if __name__ == "__main__":
    main()
