#!/usr/bin/env python3
"""A device asking for ever new names: dns_flood.py RATE SECONDS [PREFIX [FIRST_IP COUNT]].

Asks the resolv.conf name server for PREFIX<n>.flood.test, n = 0, 1, ..., at RATE per second, and
prints "asked N answered A servfail S refused R lost L" every five seconds and at the end (the
counts so far). With FIRST_IP and COUNT it sends from COUNT addresses of its own, FIRST_IP and the
ones after it, taking them in turn.
"""
import ipaddress
import select
import socket
import struct
import sys
import time


def query(qid, name):
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!HH", 1, 1)


def main():
    rate, seconds = float(sys.argv[1]), float(sys.argv[2])
    prefix = sys.argv[3] if len(sys.argv) > 3 else "n"
    sources = [None]
    if len(sys.argv) > 5:
        first = ipaddress.ip_address(sys.argv[4])
        sources = [str(first + i) for i in range(int(sys.argv[5]))]
    server = next(line.split()[1] for line in open("/etc/resolv.conf") if line.startswith("nameserver"))
    socks = []
    for src in sources:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if src is not None:
            s.bind((src, 0))
        s.connect((server, 53))
        s.setblocking(False)
        socks.append(s)
    asked = 0
    rcodes = {0: 0, 2: 0, 5: 0}
    start = time.monotonic()
    shown = start

    def show():
        answered, servfail, refused = rcodes[0], rcodes[2], rcodes[5]
        lost = asked - answered - servfail - refused
        print(f"asked {asked} answered {answered} servfail {servfail} refused {refused} lost {lost}", flush=True)

    def drain(wait=0.0):
        ready, _, _ = select.select(socks, [], [], wait)
        for s in ready:
            while True:
                try:
                    r = s.recv(4096)
                except OSError:
                    break
                if len(r) >= 4 and (r[3] & 0xF) in rcodes:
                    rcodes[r[3] & 0xF] += 1

    while time.monotonic() - start < seconds:
        if time.monotonic() - shown >= 5:
            shown = time.monotonic()
            show()
        now = time.monotonic() - start
        while asked < now * rate:
            try:
                socks[asked % len(socks)].send(query(asked & 0xFFFF, f"{prefix}{asked}.flood.test"))
            except OSError:
                pass
            asked += 1
        drain()
        time.sleep(0.005)
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        drain(0.1)
    show()

main()
