#!/usr/bin/env python3
"""Phone-side test client. Runs inside the phone namespace with the kernel's TCP.

get HOST PORT PATH                 print "<length> <sha256>" of the response body
post HOST PORT SIZE                upload SIZE pattern bytes, print the server's answer
concurrent HOST PORT N SIZE        N connections at once, each GET /bytes/SIZE; print "ok N" or errors
together HOST PORT N SIZE HOLD     open N connections, keep them all open HOLD seconds, then GET
                                   /bytes/SIZE on each; print "open N" once all are open, then "ok N bad M"
halfclose HOST PORT SIZE           send the request, shut the sending side, read the whole answer
burst HOST PORT N                  N connects at once (all SYNs sent before the first answer is read);
                                   print "connected N failed M" once each has connected or failed
connect HOST PORT                  print "connected" or the error (e.g. "refused")
hold|halfidle|idle HOST PORT SECS  open a connection (and send a request, end the sending side, or
                                   only wait), then print how the gateway ended it and after how long
                                   (and, when closed, how many bytes came)
resolve NAME                       ask the resolv.conf name server for NAME's A record itself (so that
                                   an address literal is asked too); print the address or "rcode N"
"""
import asyncio
import hashlib
import select
import socket
import struct
import sys
import time

PATTERN = bytes(i % 251 for i in range(251 * 64))


def pattern(n):
    out = bytearray()
    while len(out) < n:
        out += PATTERN[: min(len(PATTERN), n - len(out))]
    return bytes(out)


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = None
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    h = hashlib.sha256()
    got = len(body)
    h.update(body)
    small = bytearray(body)
    while length is None or got < length:
        chunk = sock.recv(1 << 16)
        if not chunk:
            break
        h.update(chunk)
        got += len(chunk)
        if len(small) < 4096:
            small += chunk
    return head, got, h.hexdigest(), bytes(small)


def get(host, port, path, half_close=False):
    s = socket.create_connection((host, int(port)), timeout=60)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    if half_close:
        s.shutdown(socket.SHUT_WR)
    head, n, digest, _ = read_response(s)
    s.close()
    return n, digest


def resolve(name):
    server = next(line.split()[1] for line in open("/etc/resolv.conf") if line.startswith("nameserver"))
    q = struct.pack("!HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack("!HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(q, (server, 53))
    r, _ = s.recvfrom(4096)
    rcode, ancount = r[3] & 0xF, struct.unpack("!H", r[6:8])[0]
    if rcode != 0 or ancount == 0:
        return f"rcode {rcode}"
    at = len(q)  # the question comes back as it was asked
    for _ in range(ancount):
        at += 2 if r[at] & 0xC0 == 0xC0 else r.index(b"\0", at) + 1 - at
        rtype, _, _, rdlen = struct.unpack("!HHIH", r[at:at + 10])
        at += 10
        if rtype == 1 and rdlen == 4:
            return socket.inet_ntoa(r[at:at + 4])
        at += rdlen
    return "no address"


def main():
    cmd = sys.argv[1]
    if cmd == "resolve":
        print(resolve(sys.argv[2]))
        return
    if cmd == "get":
        n, d = get(sys.argv[2], sys.argv[3], sys.argv[4])
        print(n, d)
    elif cmd == "halfclose":
        n, d = get(sys.argv[2], sys.argv[3], "/bytes/" + sys.argv[4], half_close=True)
        print(n, d)
    elif cmd == "post":
        host, port, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        s = socket.create_connection((host, port), timeout=60)
        s.sendall(f"POST /upload HTTP/1.1\r\nHost: {host}\r\nContent-Length: {size}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        s.sendall(pattern(size))
        _, _, _, body = read_response(s)
        print(body.decode())
    elif cmd == "connect":
        try:
            s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=5)
            print("connected")
            s.close()
        except ConnectionRefusedError:
            print("refused")
        except (socket.timeout, TimeoutError):
            print("timeout")
        except OSError as e:
            print("error", e)
    elif cmd in ("hold", "halfidle", "idle"):
        # Opens a connection, sends a request ("hold"), ends its own side at once ("halfidle") or
        # only receives ("idle", which says "connected" first), then waits up to SECONDS for the
        # gateway to end it: prints how and after how long.
        host, port, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
        s = socket.create_connection((host, port), timeout=10)
        start = time.monotonic()
        if cmd == "hold":
            s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        elif cmd == "halfidle":
            s.shutdown(socket.SHUT_WR)
        else:
            print("connected", flush=True)
        s.settimeout(seconds)
        got = 0
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    print(f"closed {time.monotonic() - start:.1f} {got} bytes")
                    break
                got += len(data)
        except ConnectionResetError:
            print(f"reset {time.monotonic() - start:.1f}")
        except (socket.timeout, TimeoutError):
            print("open")
    elif cmd == "slowget":
        # A reader that stops: a small receive buffer and a pause before reading the answer, so
        # the gateway sees a zero window and probes it the whole time.
        host, port, path, pause = sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(60)
        s.connect((host, port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        time.sleep(pause)
        head, n, digest, _ = read_response(s)
        print(n, digest)
    elif cmd == "together":
        host, port, n, size, hold = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
        want = hashlib.sha256(pattern(size)).hexdigest()

        import resource
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

        async def run():
            opened = await asyncio.gather(*(asyncio.open_connection(host, port) for _ in range(n)),
                                          return_exceptions=True)
            conns = [c for c in opened if not isinstance(c, BaseException)]
            print("open", len(conns), flush=True)
            await asyncio.sleep(hold)

            async def one(r, w):
                w.write(f"GET /bytes/{size} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                await w.drain()
                data = await asyncio.wait_for(r.read(), 60)
                w.close()
                return hashlib.sha256(data.split(b"\r\n\r\n", 1)[1]).hexdigest() == want

            res = await asyncio.gather(*(one(r, w) for r, w in conns), return_exceptions=True)
            good = sum(1 for x in res if x is True)
            print("ok", good, "bad", n - good, flush=True)
            failed = [x for x in res if x is not True]
            if failed:
                # What went wrong, by kind, so that a rare failure can be told apart from a slow one.
                kinds = {}
                for x in failed:
                    k = type(x).__name__ if isinstance(x, BaseException) else "wrong body"
                    kinds[k] = kinds.get(k, 0) + 1
                print("failures", kinds, repr(failed[:3]), flush=True)

        asyncio.run(run())
    elif cmd == "burst":
        import resource

        host, port, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, n + 64), max(hard, n + 64)))
        addr = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_STREAM)[0][4]
        poller = select.poll()
        pending = {}
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(addr)
            pending[s.fileno()] = s
            poller.register(s, select.POLLOUT)
        connected = failed = 0
        done = []
        until = time.monotonic() + 120
        while pending and time.monotonic() < until:
            for fd, _ in poller.poll(1000):
                s = pending.pop(fd)
                poller.unregister(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    connected += 1
                else:
                    failed += 1
                done.append(s)
        print("connected", connected, "failed", failed + len(pending), flush=True)
        for s in done + list(pending.values()):
            s.close()
    elif cmd == "concurrent":
        host, port, n, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        want = hashlib.sha256(pattern(size)).hexdigest()

        async def one(i):
            r, w = await asyncio.open_connection(host, port)
            w.write(f"GET /bytes/{size} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            await w.drain()
            data = await r.read()
            w.close()
            body = data.split(b"\r\n\r\n", 1)[1]
            return hashlib.sha256(body).hexdigest() == want

        async def run():
            res = await asyncio.gather(*(one(i) for i in range(n)), return_exceptions=True)
            bad = [r for r in res if r is not True]
            print("ok", n - len(bad), "bad", len(bad), repr(bad[:3]) if bad else "")

        asyncio.run(run())


if __name__ == "__main__":
    main()
