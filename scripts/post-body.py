#!/usr/bin/env python3
"""A lean HTTP client for the export benchmarks.

  post-body.py PORT PATH BODY

POSTs the file BODY to http://127.0.0.1:PORT/PATH (Content-Length, the bytes
handed to the kernel with sendfile), reads the answer in 1 MiB reads and drops
its body, then prints one line: seconds in all, the status, the answer body's
bytes, and seconds to the answer's first byte. It costs the machine little CPU
beside the service under test (curl, or a pipe into a digest, spent as much CPU
as the service on a 2-core machine).
"""
import os
import socket
import sys
import time

port, path, body = int(sys.argv[1]), sys.argv[2], sys.argv[3]
buf = bytearray(1 << 20)
view = memoryview(buf)


class Answer:
    """The answer's bytes: what was read and not yet taken is pending[pos:]."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""
        self.pos = 0

    def line(self):
        while (end := self.pending.find(b"\r\n", self.pos)) < 0:
            n = self.sock.recv_into(buf)
            if n == 0:
                raise EOFError("connection closed mid-answer")
            self.pending = self.pending[self.pos:] + bytes(view[:n])
            self.pos = 0
        line = self.pending[self.pos:end]
        self.pos = end + 2
        return line

    def skip(self, n):
        """Drops n bytes of the answer; returns n."""
        take = min(n, len(self.pending) - self.pos)
        self.pos += take
        left = n - take
        while left > 0:
            got = self.sock.recv_into(buf, min(left, len(buf)))
            if got == 0:
                raise EOFError("connection closed mid-answer")
            left -= got
        return n


start = time.perf_counter()
with socket.create_connection(("127.0.0.1", port)) as sock, open(body, "rb") as f:
    size = os.fstat(f.fileno()).st_size
    sock.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {size}\r\n"
                 "Connection: close\r\n\r\n".encode())
    sock.sendfile(f)
    answer = Answer(sock)
    status = int(answer.line().split(b" ")[1])
    first = time.perf_counter() - start
    headers = {}
    while (line := answer.line()):
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip().lower()
    total = 0
    if headers.get(b"transfer-encoding") == b"chunked":
        while (n := int(answer.line().split(b";")[0], 16)) != 0:
            total += answer.skip(n)
            answer.line()
    elif b"content-length" in headers:
        total = answer.skip(int(headers[b"content-length"]))
print(f"{time.perf_counter() - start:.4f} {status} {total} {first:.4f}")
