#!/usr/bin/env python3
"""The phone portal under a device that wants every place, and a phone that checks it can get in.

  portal_hog.py hog HOST PORT SECONDS PER_ADDRESS FIRST_IP COUNT
      From each of COUNT addresses (FIRST_IP onwards, the device's own) keeps PER_ADDRESS kept-alive
      connections, asking again on each every ten seconds so that none goes idle, and opens again
      what the portal closes.
  portal_hog.py probe HOST PORT SECONDS
      Asks for /api/status once a second.

Both print their counts every five seconds and at the end: "held H opened O refused R" (refused:
closed before any answer) or "ok N fail M".
"""
import ipaddress
import resource
import socket
import sys
import time

REQUEST = b"GET /api/status HTTP/1.1\r\nHost: portal.test\r\n\r\n"


def answered(s):
    """Reads one answer (headers and the body its length announces); False when closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def ask(s, request=REQUEST):
    """Sends a request and reads its answer; False on any failure or a close before the answer."""
    try:
        s.sendall(request)
        return answered(s)
    except OSError:
        return False


def connected(host, port, src=None):
    """A connection to the portal from `src` (any address when None); None when it fails."""
    s = socket.socket()
    s.settimeout(3)
    try:
        if src is not None:
            s.bind((src, 0))
        s.connect((host, port))
        return s
    except OSError:
        s.close()
        return None


def hog(host, port, seconds, per, first, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = {}  # (address, slot) -> socket
    opened = refused = 0
    start = shown = time.monotonic()
    last_ask = start

    def show():
        print(f"held {len(held)} opened {opened} refused {refused}", flush=True)

    while time.monotonic() - start < seconds:
        for i in range(count):
            src = str(first + i)
            for k in range(per):
                if (src, k) in held:
                    continue
                s = connected(host, port, src)
                if s is not None:
                    opened += 1
                    if ask(s):
                        held[(src, k)] = s
                        continue
                    s.close()
                refused += 1
        if time.monotonic() - last_ask >= 10:
            last_ask = time.monotonic()
            for key, s in list(held.items()):
                if not ask(s):
                    s.close()
                    del held[key]
        if time.monotonic() - shown >= 5:
            shown = time.monotonic()
            show()
        time.sleep(1)
    show()


def probe(host, port, seconds):
    ok = fail = 0
    start = shown = time.monotonic()
    once = REQUEST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
    while time.monotonic() - start < seconds:
        s = connected(host, port)
        if s is not None and ask(s, once):
            ok += 1
        else:
            fail += 1
        if s is not None:
            s.close()
        if time.monotonic() - shown >= 5:
            shown = time.monotonic()
            print(f"ok {ok} fail {fail}", flush=True)
        time.sleep(1)
    print(f"ok {ok} fail {fail}", flush=True)


if sys.argv[1] == "hog":
    hog(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), ipaddress.ip_address(sys.argv[6]),
        int(sys.argv[7]))
else:
    probe(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
