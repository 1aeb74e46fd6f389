#!/usr/bin/env python3
"""Test web server for the "internet" namespace.

GET  /bytes/N   N bytes of a fixed pattern (byte i is i % 251)
POST /upload    answers "<length> <sha256 hex>" of the body
GET  /whoami    answers the address the request came from (the proxy's side)
GET  /rotating  answers 198.51.100.N, N counting its requests: a proxy whose exit rotates
GET  /          a small page naming the server and the caller's address
"""
import hashlib
import http.server
import socketserver
import sys
import threading

PATTERN = bytes(i % 251 for i in range(251 * 64))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    rotations = 0

    def log_message(self, fmt, *args):  # quiet
        pass

    def _send(self, code, body, ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            n = int(self.path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            sent = 0
            while sent < n:
                # Chunks start at a multiple of 251 so the pattern continues across them.
                k = min(len(PATTERN), n - sent)
                self.wfile.write(PATTERN[:k])
                sent += k
            return
        if self.path == "/rotating":
            with Handler.lock:
                Handler.rotations += 1
                n = Handler.rotations
            self._send(200, f"198.51.100.{n}".encode())
            return
        if self.path == "/whoami":
            self._send(200, self.client_address[0].encode())
            return
        host = self.headers.get("Host", "")
        page = (f"<html><body><h1>hello from {host}</h1>"
                f"<p>you came from {self.client_address[0]}</p></body></html>\n")
        self._send(200, page.encode(), "text/html")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        left = n
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 16))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        self._send(200, f"{n - left} {h.hexdigest()}".encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 4096


if __name__ == "__main__":
    addr, port = sys.argv[1], int(sys.argv[2])
    Server((addr, port), Handler).serve_forever()
