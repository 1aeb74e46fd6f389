#!/usr/bin/env python3
"""A DNS server for reverse names only, for tests:

    ptr_dns.py ADDR PORT [--silent] IP=NAME ...

answers PTR questions for the given addresses (NXDOMAIN for any other name, an empty answer for
other types) on UDP ADDR:PORT. With --silent it reads questions and never answers. Every question
is written to standard output as "QNAME QTYPE", after a first line "ready" once the socket is bound.
"""
import socket
import struct
import sys


def read_name(msg, at):
    labels = []
    while True:
        n = msg[at]
        at += 1
        if n == 0:
            return ".".join(labels), at
        if n & 0xC0:
            raise ValueError("compressed question")
        labels.append(msg[at:at + n].decode("ascii", "replace"))
        at += n


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode("ascii")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def reverse_of(ip):
    return ".".join(reversed(ip.split("."))) + ".in-addr.arpa"


def main():
    addr, port = sys.argv[1], int(sys.argv[2])
    silent = "--silent" in sys.argv[3:]
    names = {}
    for arg in sys.argv[3:]:
        if "=" in arg:
            ip, name = arg.split("=", 1)
            names[reverse_of(ip).lower()] = name
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, port))
    print("ready", flush=True)
    while True:
        msg, peer = sock.recvfrom(4096)
        try:
            qid, flags, qd = struct.unpack("!HHH", msg[:6])
            qname, at = read_name(msg, 12)
            qtype, qclass = struct.unpack("!HH", msg[at:at + 4])
        except (ValueError, IndexError, struct.error):
            continue
        print(qname, qtype, flush=True)
        if silent:
            continue
        question = msg[12:at + 4]
        target = names.get(qname.lower().rstrip("."))
        answers = b""
        rcode = 0
        if target is None:
            rcode = 3  # no such name
        elif qtype == 12:
            rdata = encode_name(target)
            answers = struct.pack("!HHHIH", 0xC00C, 12, 1, 60, len(rdata)) + rdata
        reply_flags = 0x8400 | (flags & 0x0100) | rcode  # response, authoritative, RD copied
        header = struct.pack("!HHHHHH", qid, reply_flags, 1, 1 if answers else 0, 0, 0)
        sock.sendto(header + question + answers, peer)


if __name__ == "__main__":
    main()
