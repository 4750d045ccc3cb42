#!/usr/bin/env python3
"""upswatch on many UPSes of many upsd servers: threads, wake-ups, CPU, RSS, answer times.

    bench/upswatch/scale-bench.py [--build DIR] [--before DIR] [--servers 50] [--per-server 10]
                                  [--counts 20,100,500] [--seconds 60] [--rounds 1]
                                  [--samples 200] [--cpus LIST]

Starts --servers simulated upsd servers on the loopback, each serving
--per-server dummy-ups UPSes (one upsd, many drivers), then for each count of
--counts runs upswatch on the first that many UPSes (whole servers first: 20
UPSes are 2 servers) and measures, once every UPS reads 302:

  threads   the Threads line of /proc/PID/status;
  wake/s    voluntary context switches of all its threads per second over an
            idle window of --seconds (each is a sleep that ended in a wake-up);
  CPU %     CPU time of all its threads (schedstat, ns) over the same window,
            in % of one core;
  RSS       VmRSS at the end of the window, and the peak (VmHWM), in kB;
  snapshot  answer time of WatchSnapshotCommand for one UPS from a node
            (BUILD/bench/snapshot-under-events), median and p99 of --samples;
  scrape    one GET /metrics on a fresh connection, median and p99 of
            --samples / 4, and the size of the page (kB);
  scrape CPU  upswatch's CPU time per scrape (us): its CPU over the scrapes,
            less its idle rate over as long;
  gzip      the same scrapes asking for gzip (Accept-Encoding: gzip, as
            Prometheus asks), the answer inflated within the time: median
            and p99, the kB that came, upswatch's CPU per scrape.

--before names a second build (main's) that runs the same cases in the same
round, interleaved with --build: before, after, before, after... Every
upswatch and every measuring client is pinned with taskset to --cpus when
given; the upsd servers and drivers are not (they are the UPSes, not the
watcher). Benchmarks only: far too big and slow for a test.
"""
import argparse
import concurrent.futures
import glob
import os
import runpy
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIMULATED_UPS = os.path.join(ROOT, "tools", "simulated-ups", "simulated-ups.sh")
# The scrape, the free port and the end of processes of the scrape benchmark.
SCRAPE = runpy.run_path(os.path.join(HERE, "scrape-bench.py"), run_name="scrape_bench")
free_port = SCRAPE["free_port"]


class Rig:
    def __init__(self, cpus):
        self.pin = ["taskset", "-c", cpus] if cpus else []
        self.work = tempfile.mkdtemp(prefix="scale-bench.")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("WQXIPC_", "UPS_AGENT_")) and k != "LD_LIBRARY_PATH"}
        self.env["WQXIPC_DIR"] = os.path.join(self.work, "ipc")
        os.mkdir(self.env["WQXIPC_DIR"], 0o700)
        self.servers = []  # (folder, port), in the order started
        self.processes = []

    def start_server(self, index, per_server):
        folder = os.path.join(self.work, f"upsd{index}")
        started = subprocess.run(["bash", SIMULATED_UPS, "--dir", folder, "start", "--name", "ups",
                                  "--count", str(per_server)],
                                 env=self.env, capture_output=True, text=True)
        if started.returncode != 0:
            # Stopped at once: a start that failed half-way stopped itself.
            raise RuntimeError(f"upsd {index} does not start: {started.stdout}{started.stderr}")
        port = next(int(line.split("=", 1)[1]) for line in started.stdout.splitlines()
                    if "UPS_AGENT_PORT=" in line)
        return folder, port

    def start_servers(self, count, per_server):
        # Several at once: each start waits for its drivers and its upsd.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            futures = [pool.submit(self.start_server, i, per_server) for i in range(count)]
            for future in futures:
                try:
                    self.servers.append(future.result())
                except RuntimeError as error:
                    print(error, file=sys.stderr)
        if len(self.servers) < count:
            sys.exit("not every upsd started (see above)")

    def keys(self, count, per_server):
        names = ["ups"] + [f"ups-{k}" for k in range(2, per_server + 1)]
        keys = [f"{name}@127.0.0.1:{port}" for _, port in self.servers for name in names]
        return keys[:count]

    def close(self):
        SCRAPE["end_processes"](self.processes)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda server: subprocess.run(
                ["bash", SIMULATED_UPS, "--dir", server[0], "stop"], env=self.env,
                capture_output=True), self.servers))
        subprocess.run(["rm", "-rf", self.work])


def program(build, name):
    path = os.path.join(build, "bin", name)
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is missing: build upswatch and upswatch-query there first")
    return path


def task_sum(pid):
    """(CPU ns, voluntary switches) summed over the process's threads."""
    cpu = switches = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        switches += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return cpu, switches


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def scrape_ms(port, gzip=False, sizes=None):
    """One GET /metrics on a fresh connection: (milliseconds, bytes of the page)."""
    elapsed, body = SCRAPE["scrape"](port, gzip=gzip, sizes=sizes)
    return elapsed, len(body.encode())


def scrapes(pid, port, count, idle_rate, gzip=False):
    """count scrapes: (their times in ms, page bytes, bytes that came, upswatch's
    CPU per scrape in us, less its idle rate in ns/s over as long)."""
    cpu_a, _ = task_sum(pid)
    time_a = time.monotonic()
    sizes = []
    scraped = [scrape_ms(port, gzip, sizes) for _ in range(count)]
    cpu_b, _ = task_sum(pid)
    idle_ns = idle_rate * (time.monotonic() - time_a)
    return ([ms for ms, _ in scraped], scraped[-1][1], sizes[-1],
            max(0.0, cpu_b - cpu_a - idle_ns) / count / 1000)


def measure(rig, build, client, keys, seconds, samples):
    state = tempfile.mkdtemp(prefix="state.", dir=rig.work)
    metrics = free_port()
    log = os.path.join(rig.work, "upswatch.log")
    with open(log, "w") as out:
        watch = subprocess.Popen(rig.pin + [program(build, "upswatch"), "--state-dir", state,
                                            "--metrics-listen", f"127.0.0.1:{metrics}", *keys],
                                 env=rig.env, stdout=out, stderr=subprocess.STDOUT)
    rig.processes.append(watch)
    deadline = time.monotonic() + 120
    while True:
        listed = subprocess.run([program(build, "upswatch-query"), "list", "--json"],
                                env=rig.env, capture_output=True, text=True)
        if listed.returncode == 0 and listed.stdout.count('"readiness": 302') >= len(keys):
            break
        if watch.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"upswatch does not read all {len(keys)} UPSes: see {log}")
        time.sleep(0.5)
    time.sleep(2)  # the start's own work (first readings, history) settles
    cpu0, switches0 = task_sum(watch.pid)
    start = time.monotonic()
    time.sleep(seconds)
    cpu1, switches1 = task_sum(watch.pid)
    span = time.monotonic() - start
    row = {
        "threads": status(watch.pid, "Threads"),
        "wakes": (switches1 - switches0) / span,
        "cpu": (cpu1 - cpu0) / (span * 1e9) * 100,
        "rss": status(watch.pid, "VmRSS"),
        "hwm": status(watch.pid, "VmHWM"),
    }
    answered = subprocess.run(rig.pin + [client, "UPSWatch", keys[-1], str(samples)], env=rig.env,
                              capture_output=True, text=True)
    if answered.returncode != 0:
        sys.exit(f"the snapshot client failed: {answered.stderr}")
    micros = [float(line) for line in answered.stdout.split()]
    row["snap50"], row["snap99"] = statistics.median(micros), percentile(micros, 0.99)
    # The node's own CPU per scrape: its CPU over the scrapes, less what it
    # spends idle over as long. Then the same asking for gzip.
    idle_rate = (cpu1 - cpu0) / span
    count = max(10, samples // 4)
    times, page, _, row["scrapecpu"] = scrapes(watch.pid, metrics, count, idle_rate)
    row["scrape50"], row["scrape99"] = statistics.median(times), percentile(times, 0.99)
    row["page"] = page // 1024
    times, _, came, row["gzipcpu"] = scrapes(watch.pid, metrics, count, idle_rate, gzip=True)
    row["gzip50"], row["gzip99"] = statistics.median(times), percentile(times, 0.99)
    row["gzipkb"] = came // 1024
    watch.terminate()
    watch.wait(20)
    rig.processes.remove(watch)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--before", default="", help="a second build to run beside --build")
    parser.add_argument("--servers", type=int, default=50)
    parser.add_argument("--per-server", type=int, default=10)
    parser.add_argument("--counts", default="20,100,500")
    parser.add_argument("--seconds", type=int, default=60, help="the idle window")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--cpus", default="", help="taskset CPU list for upswatch and clients")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    if max(counts) > args.servers * args.per_server:
        sys.exit("--counts asks for more UPSes than --servers x --per-server")
    client = os.path.join(args.build, "bench", "snapshot-under-events")
    if not os.access(client, os.X_OK):
        sys.exit(f"{client} is missing: build the target snapshot-under-events")
    builds = [("before", args.before)] if args.before else []
    builds.append(("after" if args.before else "build", args.build))
    rig = Rig(args.cpus)
    try:
        rig.start_servers(args.servers, args.per_server)
        print(f"{args.servers} upsd with {args.per_server} UPSes each; idle window "
              f"{args.seconds} s; CPU in % of one core; times of {args.samples} snapshots "
              f"and {max(10, args.samples // 4)} scrapes")
        print(f"{'build':>6s} {'UPSes':>5s} {'upsd':>4s} {'threads':>7s} {'wake/s':>7s} "
              f"{'CPU %':>6s} {'RSS kB':>7s} {'peak kB':>7s} {'snap p50/p99 us':>16s} "
              f"{'scrape p50/p99 ms':>18s} {'page kB':>7s} {'scrape CPU us':>13s} "
              f"{'gzip p50/p99 ms':>16s} {'kB':>4s} {'CPU us':>6s}")
        for _ in range(args.rounds):
            for count in counts:
                keys = rig.keys(count, args.per_server)
                servers = len({key.split("@")[1] for key in keys})
                for label, build in builds:
                    r = measure(rig, build, client, keys, args.seconds, args.samples)
                    print(f"{label:>6s} {count:5d} {servers:4d} {r['threads']:7d} "
                          f"{r['wakes']:7.1f} {r['cpu']:6.3f} {r['rss']:7d} {r['hwm']:7d} "
                          f"{r['snap50']:7.1f} /{r['snap99']:7.1f} "
                          f"{r['scrape50']:8.3f} /{r['scrape99']:7.3f} {r['page']:7d} "
                          f"{r['scrapecpu']:13.0f} {r['gzip50']:7.3f} /{r['gzip99']:7.3f} "
                          f"{r['gzipkb']:4d} {r['gzipcpu']:6.0f}", flush=True)
    finally:
        rig.close()


if __name__ == "__main__":
    main()
