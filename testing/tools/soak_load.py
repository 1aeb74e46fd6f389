#!/usr/bin/env python3
"""Phone-side steady load for the soak benchmark. Runs inside a phone namespace.

soak_load.py HOST PORT RATE SECONDS [SIZE]

Starts RATE requests a second (connect by name, GET /bytes/SIZE, read it all, close), at most 256 at
once, each bounded by 15 s, and prints one line a second: "<seconds> ok <n> fail <m>", cumulative.
"""
import asyncio
import sys
import time


async def one(host, port, size, counts):
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(host, port), 15)
        try:
            w.write(f"GET /bytes/{size} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            await w.drain()
            data = await asyncio.wait_for(r.read(), 15)
        finally:
            w.close()
        head, _, body = data.partition(b"\r\n\r\n")
        counts["ok" if head.startswith(b"HTTP/1.1 200") and len(body) == size else "fail"] += 1
    except Exception:
        counts["fail"] += 1


async def main():
    host, port, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    size = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
    counts = {"ok": 0, "fail": 0}
    limit = asyncio.Semaphore(256)
    tasks = set()

    async def guarded():
        async with limit:
            await one(host, port, size, counts)

    start = time.monotonic()
    next_print = 1.0
    n = 0
    while True:
        now = time.monotonic() - start
        if now >= seconds:
            break
        while n < now * rate:
            t = asyncio.create_task(guarded())
            tasks.add(t)
            t.add_done_callback(tasks.discard)
            n += 1
        if now >= next_print:
            print(f"{int(now)} ok {counts['ok']} fail {counts['fail']}", flush=True)
            next_print += 1.0
        await asyncio.sleep(0.01)
    if tasks:
        await asyncio.wait(tasks)
    print(f"{int(time.monotonic() - start)} ok {counts['ok']} fail {counts['fail']}", flush=True)


asyncio.run(main())
