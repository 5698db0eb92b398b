#!/usr/bin/python3
"""The measurement endpoint beside clients that stall inside their bodies:
how long GET /health takes while N clients have each sent a complete head
("POST /anything", "Content-Length: 100") and no body, for N = 0, 8 and 30
(and any given with --clients). The engine runs in measurement mode on
127.0.0.1 with the display and sound server of the environment
(`source scripts/session-env; vexlor_env_start` gives private ones).

  python3 bench/http_stalled_bodies.py [--bin build/vexlor-host] [--clients 0,8,30]
"""
import argparse
import os
import re
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health_seconds(port):
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"/health answered {reply[:40]!r}")
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "vexlor-host"))
    ap.add_argument("--clients", default="0,8,30")
    args = ap.parse_args()
    port = free_port()
    env = dict(os.environ, VEXLOR_TEST_QUIET="1")
    proc = subprocess.Popen([args.bin, "--http", f"127.0.0.1:{port}", "--bind", "127.0.0.1", "--stun", ""],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=env)
    ready = threading.Event()

    def read():
        for line in proc.stderr:
            if re.search(r"연결 창구 http://", line):
                ready.set()
    threading.Thread(target=read, daemon=True).start()
    try:
        if not ready.wait(15):
            raise RuntimeError("the endpoint did not open")
        print("stalled-body clients  /health seconds")
        for n in (int(x) for x in args.clients.split(",")):
            stalled = []
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"POST /anything HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
                stalled.append(s)
            time.sleep(0.2)  # every head is in
            print(f"{n:20d}  {health_seconds(port):.3f}")
            for s in stalled:
                s.close()
            time.sleep(1.5)
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
