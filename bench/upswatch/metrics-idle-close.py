#!/usr/bin/env python3
"""Whether /metrics is served again after idle connections filled it.

    bench/upswatch/metrics-idle-close.py [--build DIR] [--hold S] [--scrapes N] [--trickle]

Starts BUILD/tests/metrics_bench_server on a free port (its connection limit
of 64, 8 per address), opens 64 connections from 127.0.0.1 ... 127.0.0.8
that send nothing, holds them for --hold seconds (past the server's idle
time-out by default), closes them, then scrapes /metrics --scrapes times,
each with a 2 s limit, one after another, and prints how many were answered
with 200. Then the same with the connections closed after 1 s, the case that
always worked. Any user can bind 127.0.0.x, so this is what anyone on the
machine can do.

With --trickle, the 64 connections instead send a request one header byte
every 3 s, and what is printed is how long a scrape from 127.0.0.9 took
(at most --trickle-limit seconds).
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def scrape(port, timeout=2.0):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def listen_queue(port):
    """The accept queue of the listening socket, as ss shows it (Recv-Q)."""
    try:
        out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True,
                             text=True, timeout=5).stdout.split()
        return int(out[1]) if len(out) > 1 else -1
    except (OSError, ValueError, subprocess.SubprocessError):
        return -1


def run(server, hold, scrapes, label):
    port = int(server)
    idle = []
    for i in range(64):
        s = socket.socket()
        s.bind(("127.0.0.%d" % (i % 8 + 1), 0))
        s.connect(("127.0.0.1", port))
        idle.append(s)
    time.sleep(hold)
    for s in idle:
        s.close()
    answered = sum(1 for _ in range(scrapes) if scrape(port))
    print("%s: %d of %d scrapes answered after the idle connections closed; listen queue %d"
          % (label, answered, scrapes, listen_queue(port)))
    return answered


def trickle(port, limit):
    slow = []
    for i in range(64):
        s = socket.socket()
        s.bind(("127.0.0.%d" % (i % 8 + 1), 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        slow.append(s)
    result = {}

    def scrape_from_elsewhere():
        started = time.monotonic()
        try:
            with socket.socket() as c:
                c.settimeout(limit)
                c.bind(("127.0.0.9", 0))
                c.connect(("127.0.0.1", port))
                c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                ok = c.recv(12).startswith(b"HTTP/1.1 200")
        except OSError:
            ok = False
        result["ok"], result["s"] = ok, time.monotonic() - started

    scraper = threading.Thread(target=scrape_from_elsewhere)
    scraper.start()
    while scraper.is_alive():
        for s in slow:
            try:
                s.send(b"a")
            except OSError:
                pass
        scraper.join(3.0)
    for s in slow:
        s.close()
    print("trickle: the scrape from another address %s after %.1f s"
          % ("answered" if result["ok"] else "NOT answered", result["s"]))
    return result["ok"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "w"))
    parser.add_argument("--hold", type=float, default=12.0)
    parser.add_argument("--scrapes", type=int, default=20)
    parser.add_argument("--trickle", action="store_true")
    parser.add_argument("--trickle-limit", type=float, default=40.0)
    args = parser.parse_args()
    command = [os.path.join(args.build, "tests", "metrics_bench_server"), "127.0.0.1:0"]
    if args.trickle:
        server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        try:
            line = server.stdout.readline().split()
            return 0 if trickle(int(line[1]), args.trickle_limit) else 1
        finally:
            server.terminate()
            server.wait()
    results = []
    for hold, label in ((1.0, "closed after 1 s"), (args.hold, "closed after %g s" % args.hold)):
        server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        try:
            line = server.stdout.readline().split()
            if len(line) != 2 or line[0] != "port":
                print("the server did not start", file=sys.stderr)
                return 1
            results.append(run(line[1], hold, args.scrapes, label))
        finally:
            server.terminate()
            server.wait()
    return 0 if all(r == args.scrapes for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
