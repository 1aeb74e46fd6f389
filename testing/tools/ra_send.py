#!/usr/bin/env python3
"""A LAN router's IPv6 advertisements, for tests: sends a router advertisement to all nodes on
IFACE every INTERVAL seconds until stopped. SIGTERM sends a last one with every lifetime 0, as a
router does when it stops advertising.

ra_send.py IFACE INTERVAL ROUTER_LIFETIME [PREFIX]   e.g. ra_send.py eth0 0.5 1800 2001:db8:77::
PREFIX, when given, goes out as a /64 with the on-link and autonomous flags.
"""
import ipaddress
import signal
import socket
import struct
import sys
import time


def advert(router_lifetime, prefix, valid=86400):
    # Type 134, code 0, checksum (the kernel fills it), hop limit 64, no flags, lifetimes, timers.
    m = struct.pack("!BBHBBHII", 134, 0, 0, 64, 0, router_lifetime, 0, 0)
    if prefix:
        m += struct.pack("!BBBBIII", 3, 4, 64, 0xC0, valid, min(valid, 14400), 0) + ipaddress.IPv6Address(prefix).packed
    return m


def main():
    iface, interval, lifetime = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    prefix = sys.argv[4] if len(sys.argv) > 4 else ""
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
    index = socket.if_nametoindex(iface)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    msg = advert(lifetime, prefix)

    def last(_signum, _frame):
        try:
            s.sendto(advert(0, prefix, 0), ("ff02::1", 0, 0, index))
        finally:
            sys.exit(0)

    signal.signal(signal.SIGTERM, last)
    while True:
        try:
            s.sendto(msg, ("ff02::1", 0, 0, index))
        except OSError:
            pass  # the link-local address may still be tentative
        time.sleep(interval)


if __name__ == "__main__":
    main()
