#!/usr/bin/env python3
"""The browser client's login over the web client API, as the tests drive it.

    web_client.py HOST PORT LOGIN:PASSWORD:COUNT[:replay]...

For each argument, logs in COUNT times as LOGIN: each time it asks /login for the salt and
a key, then sends pass = md5hex(md5hex(PASSWORD + salt) + key). With "replay" it asks once
and sends that same pass COUNT times, as someone who captured it would. Prints a JSON list
with one object per argument: the salt answers, and for each login the status, the
"session-uid" header, the body and the seconds the answer took.
"""
import hashlib
import http.client
import json
import sys
import time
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


def attempt(host, port, login, password, count, replay):
    result = {"salt_answers": [], "logins": []}
    hashed = None
    for _ in range(count):
        if hashed is None or not replay:
            status, _, body, _ = get(host, port, "/login?" + urllib.parse.urlencode({"login": login}))
            answer = json.loads(body)
            answer["http_status"] = status
            result["salt_answers"].append(answer)
            hashed = md5hex(md5hex(password + answer["salt"]) + answer["key"])
        query = urllib.parse.urlencode({"login": login, "pass": hashed})
        started = time.monotonic()
        status, uid, body, _ = get(host, port, "/login?" + query)
        result["logins"].append({"status": status, "header": uid, "body": body,
                                 "seconds": time.monotonic() - started})
    return result


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    results = []
    for arg in sys.argv[3:]:
        login, password, count, *mode = arg.split(":")
        results.append(attempt(host, port, login, password, int(count), mode == ["replay"]))
    print(json.dumps(results))


if __name__ == "__main__":
    main()
