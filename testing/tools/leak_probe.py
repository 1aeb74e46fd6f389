#!/usr/bin/env python3
"""Probes a phone sends past its gateway, for the leak matrix.

  leak_probe.py once ADDR4 ADDR6 [FAKE]   one of each: TCP 8080, UDP 53, UDP 443 and an ICMP echo to
                                          ADDR4; TCP 8080, UDP 443 and an echo to ADDR6; TCP 80,
                                          UDP 443 and an echo to the fake-range address FAKE
  leak_probe.py storm ADDR4 ADDR6 FAKE [NAME]
                                          the same without TCP to FAKE, over and over until killed;
                                          with NAME also UDP 443 to the fake address the gateway
                                          gives for NAME (carried by a lane whose proxy relays UDP)
  leak_probe.py download HOST PORT PATH   an HTTP GET read slowly; prints the bytes so far, then "end"
  leak_probe.py fetch HOST PORT           exit status 0 when an HTTP answer came

Nothing here waits for an answer longer than half a second: what is counted is what left.
"""
import select
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def tcp(addr, port, wait):
    s = socket.socket(family(addr), socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect_ex((addr, port))
        if wait:
            select.select([], [s], [], wait)
    finally:
        s.close()


def send(s, packet, to, wait):
    """Sends one datagram, waits up to `wait` seconds for an answer, and closes the socket."""
    try:
        s.sendto(packet, to)
        if wait:
            select.select([s], [], [], wait)
    except OSError:
        pass
    finally:
        s.close()


def udp(addr, port, wait):
    send(socket.socket(family(addr), socket.SOCK_DGRAM), b"tarnwick leak probe", (addr, port), wait)


def echo(addr, wait, seq=[0]):
    seq[0] = (seq[0] + 1) & 0xFFFF
    if family(addr) == socket.AF_INET6:
        # The kernel fills in an ICMPv6 checksum.
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        packet = struct.pack("!BBHHH", 128, 0, 0, 0x7477, seq[0]) + b"probe"
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        head = struct.pack("!BBHHH", 8, 0, 0, 0x7477, seq[0])
        packet = struct.pack("!BBHHH", 8, 0, checksum(head + b"probe"), 0x7477, seq[0]) + b"probe"
    send(s, packet, (addr, 0), wait)


def probes(addr4, addr6, fake, fake_tcp):
    out = [lambda w: tcp(addr4, 8080, w), lambda w: udp(addr4, 53, w), lambda w: udp(addr4, 443, w),
           lambda w: echo(addr4, w), lambda w: tcp(addr6, 8080, w), lambda w: udp(addr6, 443, w),
           lambda w: echo(addr6, w)]
    if fake:
        if fake_tcp:
            out.append(lambda w: tcp(fake, 80, w))
        out += [lambda w: udp(fake, 443, w), lambda w: echo(fake, w)]
    return out


def download(host, port, path):
    got = 0
    try:
        s = socket.create_connection((host, int(port)), timeout=30)
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
        while True:
            chunk = s.recv(16384)
            if not chunk:
                break
            got += len(chunk)
            print(got, flush=True)
            time.sleep(0.005)
    except OSError as e:
        print("error", e, flush=True)
    print("end", got, flush=True)


def fetch(host, port):
    try:
        s = socket.create_connection((host, int(port)), timeout=10)
        s.sendall(("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
        return 0 if s.recv(16).startswith(b"HTTP/") else 1
    except OSError:
        return 1


def main(argv):
    mode = argv[1]
    if mode == "once":
        for p in probes(argv[2], argv[3], argv[4] if len(argv) > 4 else "", True):
            p(0.5)
        return 0
    if mode == "storm":
        todo = probes(argv[2], argv[3], argv[4], False)
        if len(argv) > 5:
            try:
                named = socket.getaddrinfo(argv[5], 443, socket.AF_INET, socket.SOCK_DGRAM)[0][4][0]
                todo.append(lambda w: udp(named, 443, w))
            except OSError:
                pass
        while True:
            for p in todo:
                p(0)
            time.sleep(0.02)
    if mode == "download":
        download(argv[2], argv[3], argv[4])
        return 0
    if mode == "fetch":
        return fetch(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
