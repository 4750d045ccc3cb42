#!/usr/bin/env python3
"""A /metrics scrape of 10 UPSes from memory beside an exporter that runs upsc.

    bench/upswatch/scrape-bench.py [--build DIR] [--upses N] [--rounds N]
                                   [--cpus "0;0,1"] [--server bench|upswatch]

Both sides serve the same UPSes (simulated, one upsd each) over HTTP:
  ours:  the metrics endpoint, which renders the page from the readings it
         holds (BUILD/tests/metrics_bench_server, or upswatch itself with
         --metrics-listen when --server upswatch);
  upsc:  the common exporter design, a small HTTP server that runs `upsc` for
         every UPS at each scrape and turns the answers into metrics.
A client scrapes each in interleaved rounds (a fresh connection per scrape,
as a scraper that lost its connection); every process, the daemons
included, is pinned with taskset to each CPU list of --cpus in turn (one core,
then two by default). Per round the median of the scrapes; printed are the
ranges of the medians and of the ratio upsc/ours over the rounds. Then one
upsd is frozen (SIGSTOP) and the rounds run again: ours stays as it was, the
other waits for the frozen upsd at each scrape.
"""
import argparse
import http.server
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIMULATED_UPS = os.path.join(ROOT, "tools", "simulated-ups", "simulated-ups.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port, timeout=60):
    """One GET /metrics on a fresh connection: (milliseconds, body)."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    elapsed = (time.perf_counter() - start) * 1000
    raw = b"".join(chunks)
    if not raw.startswith(b"HTTP/1.1 200") and not raw.startswith(b"HTTP/1.0 200"):
        sys.exit(f"the scrape of port {port} failed: {raw[:80]!r}")
    return elapsed, raw.split(b"\r\n\r\n", 1)[1].decode()


def upsc_exporter(port, keys):
    """The exporter that asks upsd at each scrape (runs as its own process)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            lines = []
            for key in keys:
                done = subprocess.run(["upsc", key], capture_output=True, text=True)
                up = 1 if done.returncode == 0 else 0
                lines.append(f'nut_up{{ups="{key}"}} {up}')
                for line in done.stdout.splitlines():
                    name, _, value = line.partition(": ")
                    try:
                        number = float(value)
                    except ValueError:
                        continue
                    lines.append(f'nut_{name.replace(".", "_")}{{ups="{key}"}} {number}')
            body = ("\n".join(lines) + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()


class Rig:
    def __init__(self, build, cpus, count, server):
        self.build = build
        self.pin = ["taskset", "-c", cpus]
        self.work = tempfile.mkdtemp(prefix="scrape-bench.")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("WQXIPC_", "UPS_AGENT_")) and k != "LD_LIBRARY_PATH"}
        self.env["WQXIPC_DIR"] = os.path.join(self.work, "ipc")
        os.mkdir(self.env["WQXIPC_DIR"], 0o700)
        self.upses = []      # (folder, key)
        self.processes = []
        for _ in range(count):
            self.start_ups()
        keys = [key for _, key in self.upses]
        self.ours = free_port()
        if server == "upswatch":
            self.background([self.program("bin", "upswatch"), "--metrics-listen",
                             f"127.0.0.1:{self.ours}", *keys], "upswatch.log")
        else:
            self.background([self.program("tests", "metrics_bench_server"),
                             f"127.0.0.1:{self.ours}", *keys], "server.log")
        self.theirs = free_port()
        self.background([sys.executable, os.path.abspath(__file__), "--upsc-exporter",
                         str(self.theirs), *keys], "exporter.log")
        self.wait_until_served(keys)

    def program(self, folder, name):
        path = os.path.join(self.build, folder, name)
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build it first")
        return path

    def start_ups(self):
        folder = os.path.join(self.work, f"ups{len(self.upses)}")
        started = subprocess.run(self.pin + ["bash", SIMULATED_UPS, "--dir", folder, "start",
                                             "--name", "ups"],
                                 env=self.env, capture_output=True, text=True)
        if started.returncode != 0:
            sys.exit("a simulated UPS does not start: " + started.stdout + started.stderr)
        port = next(int(l.split("=", 1)[1]) for l in started.stdout.splitlines()
                    if "UPS_AGENT_PORT=" in l)
        self.upses.append((folder, f"ups@127.0.0.1:{port}"))

    def background(self, argv, log):
        with open(os.path.join(self.work, log), "w") as out:
            self.processes.append(subprocess.Popen(self.pin + argv, env=self.env, stdout=out,
                                                   stderr=subprocess.STDOUT))

    def wait_until_served(self, keys):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                _, page = scrape(self.ours)
                _, other = scrape(self.theirs)
                if all(f'upswatch_ups_up{{ups="{k}"}} 1' in page for k in keys) and \
                        all(f'nut_up{{ups="{k}"}} 1' in other for k in keys):
                    return
            except (OSError, SystemExit):
                pass
            time.sleep(0.2)
        sys.exit("the endpoints do not serve every UPS: see the logs in " + self.work)

    def control(self, index, action):
        subprocess.run(["bash", SIMULATED_UPS, "--dir", self.upses[index][0], action],
                       env=self.env, capture_output=True, check=True)

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        for folder, _ in self.upses:
            subprocess.run(["bash", SIMULATED_UPS, "--dir", folder, "thaw"], env=self.env,
                           capture_output=True)
            subprocess.run(["bash", SIMULATED_UPS, "--dir", folder, "stop"], env=self.env,
                           capture_output=True)
        subprocess.run(["rm", "-rf", self.work])


def rounds(rig, count, ours_per_round, theirs_per_round, pin_client):
    """Medians per round of each side, scraped by a pinned client."""
    ours, theirs = [], []
    for _ in range(count):
        ours.append(statistics.median(scrape(rig.ours)[0] for _ in range(ours_per_round)))
        theirs.append(statistics.median(scrape(rig.theirs)[0] for _ in range(theirs_per_round)))
    return ours, theirs


def report(label, ours, theirs):
    ratios = [t / o for o, t in zip(ours, theirs)]
    print(f"  {label}")
    print(f"    ours (from memory)   {min(ours):9.3f} .. {max(ours):9.3f} ms")
    print(f"    upsc per UPS         {min(theirs):9.3f} .. {max(theirs):9.3f} ms")
    print(f"    upsc / ours          x{min(ratios):.0f} .. x{max(ratios):.0f}")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--upsc-exporter":
        upsc_exporter(int(sys.argv[2]), sys.argv[3:])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--upses", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="0;0,1",
                        help="taskset CPU lists, one run each, separated by ';'")
    parser.add_argument("--server", choices=["bench", "upswatch"], default="bench")
    args = parser.parse_args()
    for cpus in args.cpus.split(";"):
        # The client is pinned as the rest, so that all compete for the same cores.
        os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
        rig = Rig(args.build, cpus, args.upses, args.server)
        try:
            print(f"scrape of {args.upses} UPSes, CPUs {cpus}, {args.rounds} interleaved rounds "
                  f"(median of 20 scrapes of ours, 5 of upsc, per round):")
            report("all upsd answering", *rounds(rig, args.rounds, 20, 5, cpus))
            rig.control(0, "freeze")
            # Each scrape of the other waits for the frozen upsd: fewer of them.
            report("one upsd frozen", *rounds(rig, max(2, args.rounds // 2), 20, 1, cpus))
            rig.control(0, "thaw")
        finally:
            rig.close()


if __name__ == "__main__":
    main()
