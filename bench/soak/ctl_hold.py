#!/usr/bin/env python3
"""A local user holding many connections to the helper's control socket: ctl_hold.py SOCKET SECONDS N.

Keeps N connections open, opening again every second what the helper closed, and prints
"held H opened O closed C" every five seconds and at the end (closed: by the helper).
"""
import resource
import select
import socket
import sys
import time


def main():
    path, seconds, want = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = {}  # descriptor -> socket
    poller = select.poll()
    opened = closed = 0
    start = shown = time.monotonic()
    last_open = start - 1
    while time.monotonic() - start < seconds:
        if time.monotonic() - last_open >= 1:
            last_open = time.monotonic()
            while len(held) < want:
                s = socket.socket(socket.AF_UNIX)
                s.setblocking(False)
                try:
                    s.connect(path)
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    break
                held[s.fileno()] = s
                poller.register(s, select.POLLIN)
                opened += 1
        # Whatever became readable was closed (or answered, then closed) by the helper.
        events = poller.poll(1000)
        for fd, _ in events:
            s = held[fd]
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                del held[fd]
                s.close()
                closed += 1
        if time.monotonic() - shown >= 5:
            shown = time.monotonic()
            print(f"held {len(held)} opened {opened} closed {closed}", flush=True)
    print(f"held {len(held)} opened {opened} closed {closed}", flush=True)


main()
