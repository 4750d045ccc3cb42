#!/usr/bin/env python3
"""upswatch beside its baselines: push latency, snapshot cost, footprint.

    bench/upswatch/upswatch-bench.py push      [--build DIR] [--changes N] [--period MS] [--cpus LIST]
    bench/upswatch/upswatch-bench.py snapshot  [--build DIR] [--rounds N] [--cpus LIST]
    bench/upswatch/upswatch-bench.py footprint [--build DIR] [--seconds S]

push: how long a change takes from upsd serving a new value (seen by a client
that asks upsd every 2 ms on a kept connection) to the watching client
printing it. The goal is at most the read period (--period, default 1000 ms)
plus 5 ms. Both the driver and upswatch read at fixed periods, so within one
run the latency sits near one value, set by their phase; a short period shows
what the push itself adds.

snapshot: one snapshot of one UPS from UPSWatch (a upswatch-query process)
beside upsc of the same UPS (a process that connects to upsd and lists each
time) and beside one UpsInfoCommand (an upsinfo-query process), in
interleaved rounds; prints the range of the ratios over the rounds.

footprint: resident memory and CPU of upswatch with 1 and 20 UPSes, idle and
with 50 subscribers while one UPS changes every second.

--cpus pins every process the benchmark starts (daemons and clients) with
taskset, e.g. --cpus 0 (one core) or --cpus 0,1.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIMULATED_UPS = os.path.join(ROOT, "tools", "simulated-ups", "simulated-ups.sh")


class Bench:
    def __init__(self, build, cpus):
        self.build = build
        self.pin = ["taskset", "-c", cpus] if cpus else []
        self.work = tempfile.mkdtemp(prefix="upswatch-bench.")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("WQXIPC_", "UPS_AGENT_")) and k != "LD_LIBRARY_PATH"}
        self.env["WQXIPC_DIR"] = os.path.join(self.work, "ipc")
        os.mkdir(self.env["WQXIPC_DIR"], 0o700)
        self.upses = []      # (folder, port)
        self.processes = []

    def program(self, name):
        path = os.path.join(self.build, "bin", name)
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build upswatch, upswatch-query, upsinfo, "
                     "upsinfo-query and gcipcomm first")
        return path

    def start_ups(self):
        folder = os.path.join(self.work, f"ups{len(self.upses)}")
        started = subprocess.run(self.pin + ["bash", SIMULATED_UPS, "--dir", folder, "start",
                                             "--name", "ups"],
                                 env=self.env, capture_output=True, text=True, check=True)
        port = None
        for line in started.stdout.splitlines():
            if "UPS_AGENT_PORT=" in line:
                port = int(line.split("=", 1)[1])
        self.upses.append((folder, port))
        return folder, port

    def set_value(self, folder, var, value):
        subprocess.run(["bash", SIMULATED_UPS, "--dir", folder, "set", var, value],
                       env=self.env, capture_output=True, check=True)

    def background(self, argv, log):
        with open(os.path.join(self.work, log), "w") as out:
            process = subprocess.Popen(self.pin + argv, env=self.env, stdout=out,
                                       stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def start_upswatch(self, keys, extra=()):
        process = self.background([self.program("upswatch"), *extra, *keys], "upswatch.log")
        deadline = time.monotonic() + 60
        while True:
            listed = subprocess.run([self.program("upswatch-query"), "list", "--json"],
                                    env=self.env, capture_output=True, text=True)
            if listed.returncode == 0 and listed.stdout.count("302") >= len(keys):
                return process
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit("upswatch does not come up: see " + self.work + "/upswatch.log")
            time.sleep(0.1)

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        for folder, _ in self.upses:
            subprocess.run(["bash", SIMULATED_UPS, "--dir", folder, "stop"], env=self.env,
                           capture_output=True)
        subprocess.run(["rm", "-rf", self.work])


def upsd_value(connection, var):
    connection.sendall(f"GET VAR ups {var}\n".encode())
    line = b""
    while not line.endswith(b"\n"):
        line += connection.recv(256)
    return line.decode().rsplit('"', 2)[-2] if '"' in line.decode() else ""


def push(bench, changes, period):
    folder, port = bench.start_ups()
    key = f"ups@127.0.0.1:{port}"
    bench.start_upswatch([key], ["--read-period-ms", str(period)])
    watcher = subprocess.Popen(bench.pin + [bench.program("upswatch-query"), "watch", key,
                                            "--var", "ups.load", "--json"],
                               env=bench.env, stdout=subprocess.PIPE, text=True, bufsize=1)
    bench.processes.append(watcher)
    lines = []
    seen = threading.Condition()

    def read():
        for line in watcher.stdout:
            with seen:
                lines.append((time.monotonic(), line))
                seen.notify_all()

    threading.Thread(target=read, daemon=True).start()
    upsd = socket.create_connection(("127.0.0.1", port))
    device = os.path.join(folder, "etc", "device.dev")
    latencies = []
    for n in range(changes):
        value = str(10 + n % 80)
        with seen:
            already = len(lines)
        # Rewrite the device file as the simulated UPS's "set" does, without
        # waiting, then find the moment upsd serves the value.
        with open(device) as f:
            text = [l for l in f.read().splitlines() if not l.startswith("ups.load:")]
        text.append(f"ups.load: {value}")
        with open(device + ".new", "w") as f:
            f.write("\n".join(text) + "\n")
        os.replace(device + ".new", device)
        stamp = max(time.time(), os.stat(device).st_mtime) + 1 + n
        os.utime(device, (stamp, stamp))
        deadline = time.monotonic() + 30
        while upsd_value(upsd, "ups.load") != value:
            if time.monotonic() > deadline:
                sys.exit("upsd does not serve the new value")
            time.sleep(0.002)
        served = time.monotonic()
        with seen:
            ok = seen.wait_for(lambda: any(f'"{value}"' in l for _, l in lines[already:]), 30)
            if not ok:
                sys.exit("the watcher did not print the change")
            printed = next(t for t, l in lines[already:] if f'"{value}"' in l)
        latencies.append((printed - served) * 1000)
    latencies.sort()
    print(f"push latency over {changes} changes, read period {period} ms: "
          f"median {statistics.median(latencies):.1f} ms, "
          f"min {latencies[0]:.1f}, max {latencies[-1]:.1f} "
          f"(goal: median <= {period + 5} ms)")


def timed(argv, env):
    start = time.monotonic()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed with {done.returncode}")
    return (time.monotonic() - start) * 1000


def snapshot(bench, rounds):
    folder, port = bench.start_ups()
    key = f"ups@127.0.0.1:{port}"
    bench.start_upswatch([key])
    bench.env["UPS_AGENT_PORT"] = str(port)
    bench.env["UPS_AGENT_UPS"] = "ups"
    bench.background([bench.program("upsinfo")], "upsinfo.log")
    time.sleep(1)
    sides = {
        "upswatch-query snapshot": bench.pin + [bench.program("upswatch-query"), "snapshot", key],
        "upsc": bench.pin + ["upsc", key],
        "upsinfo-query": bench.pin + [bench.program("upsinfo-query")],
    }
    per_round = 20
    medians = {name: [] for name in sides}
    for _ in range(rounds):
        for name, argv in sides.items():
            count = per_round if name != "upsinfo-query" else 4  # each costs 250 ms and more
            medians[name].append(statistics.median(timed(argv, bench.env) for _ in range(count)))
    base = medians["upswatch-query snapshot"]
    print(f"one snapshot of one UPS, median per round, {rounds} interleaved rounds:")
    for name in sides:
        ratios = [m / b for m, b in zip(medians[name], base)]
        print(f"  {name:26s} {min(medians[name]):8.2f} .. {max(medians[name]):8.2f} ms"
              f"   x{min(ratios):.2f} .. x{max(ratios):.2f} of upswatch-query")


def proc_cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def footprint(bench, seconds):
    print(f"upswatch footprint, CPU over {seconds} s in % of one core:")
    print(f"  {'UPSes':>5s} {'subscribers':>11s} {'RSS kB':>8s} {'CPU %':>6s}")
    for count in (1, 20):
        while len(bench.upses) < count:
            bench.start_ups()
        keys = [f"ups@127.0.0.1:{port}" for _, port in bench.upses[:count]]
        watch = bench.start_upswatch(keys)
        watchers = []
        for subscribers in (0, 50):
            while len(watchers) < subscribers:
                watchers.append(bench.background([bench.program("upswatch-query"), "watch"],
                                                 f"watch{len(watchers)}.log"))
            time.sleep(2)
            before = proc_cpu_ms(watch.pid)
            start = time.monotonic()
            n = 0
            while time.monotonic() - start < seconds:
                if subscribers:
                    bench.set_value(bench.upses[0][0], "ups.load", str(20 + n % 50))
                    n += 1
                else:
                    time.sleep(1)
            cpu = (proc_cpu_ms(watch.pid) - before) / ((time.monotonic() - start) * 10)
            print(f"  {count:5d} {subscribers:11d} {rss_kb(watch.pid):8d} {cpu:6.2f}")
        for process in watchers + [watch]:
            process.terminate()
            process.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["push", "snapshot", "footprint"])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--cpus", default="", help="taskset CPU list for every process")
    parser.add_argument("--changes", type=int, default=20)
    parser.add_argument("--period", type=int, default=1000, help="push: upswatch's read period, ms")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=20)
    args = parser.parse_args()
    bench = Bench(args.build, args.cpus)
    try:
        if args.what == "push":
            push(bench, args.changes, args.period)
        elif args.what == "snapshot":
            snapshot(bench, args.rounds)
        else:
            footprint(bench, args.seconds)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
