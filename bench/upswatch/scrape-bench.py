#!/usr/bin/env python3
"""A /metrics scrape of 10 UPSes from memory beside an exporter that runs upsc.

    bench/upswatch/scrape-bench.py [--build DIR] [--upses N] [--rounds N]
                                   [--cpus "0;0,1"] [--server bench|upswatch]

Both sides serve the same UPSes (simulated, one upsd each) over HTTP:
  ours:  the metrics endpoint, which renders the page from the readings it
         holds (BUILD/tests/metrics_bench_server, or upswatch itself with
         --metrics-listen when --server upswatch);
  upsc:  the common exporter design, a small HTTP server that runs `upsc` for
         every UPS at each scrape and turns the answers into metrics;
  LIST VAR: the same server, but it connects to each upsd itself and sends
         LIST VAR at each scrape (no process per UPS; a 5 s read time-out as
         libupsclient's).
A client scrapes each in interleaved rounds (a fresh connection per scrape,
as a scraper that lost its connection); every process, the daemons
included, is pinned with taskset to each CPU list of --cpus in turn (one core,
then two by default). Per round the median of the scrapes; printed are the
ranges of the medians and of the ratios other/ours over the rounds. Then one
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
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIMULATED_UPS = os.path.join(ROOT, "tools", "simulated-ups", "simulated-ups.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_processes(processes):
    """Ends the processes, the last started first: TERM, then KILL after 10 s."""
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


def scrape(port, timeout=60, gzip=False, sizes=None):
    """One GET /metrics on a fresh connection: (milliseconds, body).

    With gzip the request takes gzip, as Prometheus's does, and a gzipped
    answer is inflated within the time, as a scraper must; sizes, a list,
    gets the bytes that came."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        accept = b"Accept-Encoding: gzip\r\n" if gzip else b""
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n" + accept +
                  b"\r\n")
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    elapsed = (time.perf_counter() - start) * 1000
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    if b"\r\ncontent-encoding: gzip" in head.lower():
        inflating = time.perf_counter()
        body = zlib.decompress(body, 15 + 16)
        elapsed += (time.perf_counter() - inflating) * 1000
    if not raw.startswith(b"HTTP/1.1 200") and not raw.startswith(b"HTTP/1.0 200"):
        sys.exit(f"the scrape of port {port} failed: {raw[:80]!r}")
    if sizes is not None:
        sizes.append(len(raw))
    return elapsed, body.decode()


def list_var(key):
    """The variables of a UPS, asked of its upsd on a new connection."""
    name, _, address = key.partition("@")
    host, _, port = address.rpartition(":")
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(f"LIST VAR {name}\n".encode())
        data = b""
        end = f"END LIST VAR {name}\n".encode()
        while not data.endswith(end):
            chunk = s.recv(65536)
            if not chunk or data.startswith(b"ERR"):
                raise OSError("upsd: " + data.decode(errors="replace")[:60])
            data += chunk
        s.sendall(b"LOGOUT\n")
    variables = []
    for line in data.decode().splitlines():
        if line.startswith("VAR "):
            _, _, var, value = line.split(" ", 3)
            variables.append((var, value.strip('"')))
    return variables


def upsc_variables(key):
    done = subprocess.run(["upsc", key], capture_output=True, text=True)
    if done.returncode != 0:
        raise OSError("upsc failed")
    return [tuple(line.split(": ", 1)) for line in done.stdout.splitlines() if ": " in line]


def exporter(port, mode, keys):
    """An exporter that asks upsd at each scrape (runs as its own process)."""
    read = upsc_variables if mode == "upsc" else list_var

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            lines = []
            for key in keys:
                try:
                    variables, up = read(key), 1
                except OSError:
                    variables, up = [], 0
                lines.append(f'nut_up{{ups="{key}"}} {up}')
                for name, value in variables:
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
        self.others = {}  # name: port
        for mode, name in (("upsc", "upsc per UPS"), ("listvar", "LIST VAR per UPS")):
            self.others[name] = free_port()
            self.background([sys.executable, os.path.abspath(__file__), "--exporter",
                             str(self.others[name]), mode, *keys], f"exporter-{mode}.log")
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
                others = [scrape(port)[1] for port in self.others.values()]
                if all(f'upswatch_ups_up{{ups="{k}"}} 1' in page for k in keys) and \
                        all(f'nut_up{{ups="{k}"}} 1' in o for k in keys for o in others):
                    return
            except (OSError, SystemExit):
                pass
            time.sleep(0.2)
        sys.exit("the endpoints do not serve every UPS: see the logs in " + self.work)

    def control(self, index, action):
        subprocess.run(["bash", SIMULATED_UPS, "--dir", self.upses[index][0], action],
                       env=self.env, capture_output=True, check=True)

    def close(self):
        end_processes(self.processes)
        for folder, _ in self.upses:
            subprocess.run(["bash", SIMULATED_UPS, "--dir", folder, "thaw"], env=self.env,
                           capture_output=True)
            subprocess.run(["bash", SIMULATED_UPS, "--dir", folder, "stop"], env=self.env,
                           capture_output=True)
        subprocess.run(["rm", "-rf", self.work])


def rounds(rig, count, ours_per_round, others_per_round):
    """Medians per round of each side, in interleaved rounds."""
    medians = {"ours (from memory)": []}
    medians.update({name: [] for name in rig.others})
    for _ in range(count):
        medians["ours (from memory)"].append(
            statistics.median(scrape(rig.ours)[0] for _ in range(ours_per_round)))
        for name, port in rig.others.items():
            medians[name].append(
                statistics.median(scrape(port)[0] for _ in range(others_per_round)))
    return medians


def report(label, medians):
    ours = medians["ours (from memory)"]
    print(f"  {label}")
    for name, values in medians.items():
        line = f"    {name:20s} {min(values):9.3f} .. {max(values):9.3f} ms"
        if values is not ours:
            ratios = [v / o for o, v in zip(ours, values)]
            line += f"   x{min(ratios):.0f} .. x{max(ratios):.0f} of ours"
        print(line)


def main():
    if len(sys.argv) > 3 and sys.argv[1] == "--exporter":
        exporter(int(sys.argv[2]), sys.argv[3], sys.argv[4:])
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
                  f"(median of 20 scrapes of ours, 5 of each other, per round):")
            report("all upsd answering", rounds(rig, args.rounds, 20, 5))
            rig.control(0, "freeze")
            # Each scrape of the others waits for the frozen upsd: fewer of them.
            report("one upsd frozen", rounds(rig, max(2, args.rounds // 2), 20, 1))
            rig.control(0, "thaw")
        finally:
            rig.close()


if __name__ == "__main__":
    main()
