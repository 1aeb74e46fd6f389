#!/usr/bin/env python3
"""UDP echo server of the internet host: udp_echo.py ADDR PORT...

Every datagram goes back to its sender unchanged, except "whoami", which is answered with the
address the datagram came from. Prints "ready" once every port is bound.
"""
import select
import socket
import sys


def main():
    addr, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
    socks = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        s.bind((addr, port))
        socks.append(s)
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select(socks, [], [])
        for s in ready:
            data, peer = s.recvfrom(65535)
            s.sendto(peer[0].encode() if data == b"whoami" else data, peer)


if __name__ == "__main__":
    main()
