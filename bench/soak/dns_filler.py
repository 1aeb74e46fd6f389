#!/usr/bin/env python3
"""One device asking for new names from many addresses: dns_filler.py SERVER SECONDS RATE FIRST_IP COUNT.

Binds COUNT sockets to FIRST_IP and the addresses after it (they must be the device's own), asks
SERVER for f<n>.fill.test at RATE names per second in all, taking the sockets in turn, and prints
"asked N answered A refused R servfail S lost L" every five seconds and at the end.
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
    server, seconds, rate = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    first, count = ipaddress.ip_address(sys.argv[4]), int(sys.argv[5])
    socks = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((str(first + i), 0))
        s.connect((server, 53))
        s.setblocking(False)
        socks.append(s)
    asked = 0
    rcodes = {0: 0, 2: 0, 5: 0}
    start = time.monotonic()
    shown = start

    def show():
        a, sf, rf = rcodes[0], rcodes[2], rcodes[5]
        print(f"asked {asked} answered {a} refused {rf} servfail {sf} lost {asked - a - sf - rf}", flush=True)

    def drain(wait):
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
                socks[asked % count].send(query(asked & 0xFFFF, f"f{asked}.fill.test"))
            except OSError:
                pass
            asked += 1
        drain(0.005)
    end = time.monotonic() + 1
    while time.monotonic() < end:
        drain(0.1)
    show()


main()
