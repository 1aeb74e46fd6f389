#!/usr/bin/env python3
"""Phone-side UDP client. Names are resolved through the phone's resolv.conf (the gateway).

  whoami NAME PORT          ask the echo server who sent the datagram; print that address, or
                            "refused" (ICMP port unreachable) or "timeout"
  refused NAME PORT [SECS]  one datagram; print "refused" when ICMP port unreachable comes back,
                            "answer" for an answer, "timeout" when nothing comes within SECS (10)
  burst NAME PORT N K SIZE  N bursts of K datagrams of SIZE bytes (as QUIC sends them), each burst
                            answered before the next; print "sent S got G"
"""
import select
import socket
import sys
import time


def connect(name, port):
    ip = socket.getaddrinfo(name, port, socket.AF_INET, socket.SOCK_DGRAM)[0][4][0]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.connect((ip, port))
    return s


def ask(s, data, wait):
    """Sends `data` (again each second) until an answer comes; returns it, "refused" or None."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        try:
            s.send(data)
            r, _, _ = select.select([s], [], [], min(1.0, max(0.0, end - time.monotonic())))
            if r:
                return s.recv(65535)
        except ConnectionRefusedError:
            return "refused"
    return None


def main():
    mode, name, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s = connect(name, port)
    if mode == "whoami":
        r = ask(s, b"whoami", 30)
        print("timeout" if r is None else r if isinstance(r, str) else r.decode())
    elif mode == "refused":
        try:
            s.send(b"hello")
            r, _, _ = select.select([s], [], [], float(sys.argv[4]) if len(sys.argv) > 4 else 10)
            print("answer" if r and s.recv(65535) else "timeout")
        except ConnectionRefusedError:
            print("refused")
    elif mode == "burst":
        n, k, size = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
        # The first answer shows the path is open: bursts measure what it carries, not its set-up.
        if ask(s, b"x" * size, 30) in (None, "refused"):
            print("sent 0 got 0 (no path)")
            return
        sent = got = 0
        for b in range(n):
            want = set()
            for i in range(k):
                seq = b * k + i
                s.send(seq.to_bytes(4, "big") + bytes(size - 4))
                want.add(seq)
                sent += 1
            end = time.monotonic() + 5
            while want and time.monotonic() < end:
                r, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
                if not r:
                    break
                data = s.recv(65535)
                seq = int.from_bytes(data[:4], "big")
                if len(data) == size and seq in want:
                    want.discard(seq)
                    got += 1
        print(f"sent {sent} got {got}")


if __name__ == "__main__":
    main()
