#!/usr/bin/env python3
"""Latency of upsinfo-query against the simulated UPS, and upsinfo's memory.

Starts a simulated UPS (dummy-ups and upsd), upsinfo with a private IPC socket
folder, then runs upsinfo-query in a row: the first 20 queries are timed, the
peak resident memory (VmHWM) of upsinfo is read after 10 queries and again
after the last one. Each answer includes the agent's 250 ms readiness pause,
so the time beyond it is printed too. Exits 1 when a query was not answered
with an available UPS.

    bench/upsinfo/query-latency.py [--build DIR] [--queries N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIMULATED_UPS = os.path.join(ROOT, "tools", "simulated-ups", "simulated-ups.sh")

TIMED = 20
MEMORY_EARLY = 10


def vm_field(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])  # kB
    return -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder")
    parser.add_argument("--queries", type=int, default=1000, help="queries in all (>= 20)")
    args = parser.parse_args()
    upsinfo = os.path.join(args.build, "bin", "upsinfo")
    query = os.path.join(args.build, "bin", "upsinfo-query")
    for program in (upsinfo, query):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build the upsinfo and upsinfo-query targets first")
    queries = max(args.queries, TIMED)

    work = tempfile.mkdtemp(prefix="upsinfo-bench.")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("WQXIPC_", "UPS_AGENT_")) and k != "LD_LIBRARY_PATH"}
    env["WQXIPC_DIR"] = os.path.join(work, "ipc")
    os.mkdir(env["WQXIPC_DIR"], 0o700)
    ups_dir = os.path.join(work, "ups")
    server = None
    try:
        started = subprocess.run(["bash", SIMULATED_UPS, "--dir", ups_dir, "start"], env=env,
                                 capture_output=True, text=True, check=True)
        for line in started.stdout.splitlines():
            if line.startswith("export "):
                name, _, value = line[len("export "):].partition("=")
                env[name] = value
        with open(os.path.join(work, "upsinfo.log"), "w") as log:
            server = subprocess.Popen([upsinfo], env=env, stdout=log, stderr=subprocess.STDOUT)

        def ask():
            return subprocess.run([query, "--json"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)

        deadline = time.monotonic() + 20
        while ask().returncode != 0:
            if server.poll() is not None or time.monotonic() > deadline:
                sys.exit("upsinfo does not answer with an available UPS")
            time.sleep(0.1)

        times = []
        early_hwm = 0
        failures = 0
        for n in range(1, queries + 1):
            start = time.monotonic()
            answer = ask()
            elapsed = (time.monotonic() - start) * 1000
            if answer.returncode != 0:
                failures += 1
            if n <= TIMED:
                times.append(elapsed)
            if n == MEMORY_EARLY:
                early_hwm = vm_field(server.pid, "VmHWM")
            if n % 100 == 0:
                print(f"  {n} queries", file=sys.stderr)
        late_hwm = vm_field(server.pid, "VmHWM")
        late_rss = vm_field(server.pid, "VmRSS")

        median = statistics.median(times)
        print(f"upsinfo-query, {TIMED} queries in a row against the simulated UPS:")
        print(f"  median {median:.1f} ms, min {min(times):.1f}, max {max(times):.1f}; "
              f"beyond the 250 ms pause: {median - 250:.1f} ms")
        print(f"upsinfo peak memory (VmHWM): {early_hwm} kB after {MEMORY_EARLY} queries, "
              f"{late_hwm} kB after {queries} ({late_hwm - early_hwm:+d} kB); "
              f"VmRSS now {late_rss} kB")
        print(f"queries not answered TRUE: {failures} of {queries}")
        return 0 if failures == 0 else 1
    finally:
        if server is not None and server.poll() is None:
            server.terminate()
            server.wait(timeout=10)
        subprocess.run(["bash", SIMULATED_UPS, "--dir", ups_dir, "stop"], env=env,
                       capture_output=True)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
