#!/usr/bin/env python3
"""The floor under a /metrics scrape: a page of the same size from a server that only sends it.

    bench/upswatch/transfer-floor.py [--kb 1312] [--samples 200] [--cpus LIST]
                                     [--metrics-port PORT]

A small server holds one HTTP answer of --kb kB (the 500-UPS page is 1.28 MB)
and sends it whole to each request, then closes: no rendering, no copy per
request. The scrape of scale-bench.py (Python, a fresh connection each time,
65536-byte reads) and curl (-w time_total, the process start not counted)
fetch it --samples times; printed are the median and p99 of each. With
--metrics-port the same two clients also fetch /metrics from that port, in
the same rounds, for a side-by-side look. The server runs in a thread of
its own process; with --cpus the whole script is pinned there (taskset), so
that client and server share the core as upswatch and its scraper did.
"""
import argparse
import os
import runpy
import socket
import statistics
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SCRAPE = runpy.run_path(os.path.join(HERE, "scrape-bench.py"), run_name="scrape_bench")


def serve(listener, answer):
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        with connection:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                request += chunk
            connection.sendall(answer)


def curl_ms(port):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}",
                          f"http://127.0.0.1:{port}/metrics"], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"curl failed on port {port}: {out.stderr}")
    return float(out.stdout) * 1000


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kb", type=int, default=1312)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--metrics-port", type=int, default=0)
    args = parser.parse_args()
    if args.cpus and os.environ.get("TRANSFER_FLOOR_PINNED") != "1":
        os.environ["TRANSFER_FLOOR_PINNED"] = "1"
        os.execvp("taskset", ["taskset", "-c", args.cpus, sys.executable, *sys.argv])
    line = b"upswatch_input_voltage_volts{ups=\"ups-7@127.0.0.1:40031\"} 230.4\n"
    body = (line * (args.kb * 1024 // len(line) + 1))[:args.kb * 1024]
    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n"
              + body)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    threading.Thread(target=serve, args=(listener, answer), daemon=True).start()
    targets = [("static", port)]
    if args.metrics_port:
        targets.append(("metrics", args.metrics_port))
    times = {(name, client): [] for name, _ in targets for client in ("python", "curl")}
    size = {}
    for _ in range(args.samples):
        for name, target in targets:
            elapsed, page = SCRAPE["scrape"](target)
            times[(name, "python")].append(elapsed)
            size[name] = len(page.encode())
            times[(name, "curl")].append(curl_ms(target))
    print(f"{'server':>8s} {'client':>7s} {'kB':>6s} {'p50 ms':>7s} {'p99 ms':>7s}")
    for (name, client), values in times.items():
        print(f"{name:>8s} {client:>7s} {size[name] // 1024:6d} {statistics.median(values):7.3f} "
              f"{percentile(values, 0.99):7.3f}")
    listener.close()


if __name__ == "__main__":
    main()
