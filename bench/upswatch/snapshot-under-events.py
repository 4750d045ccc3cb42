#!/usr/bin/env python3
"""Snapshot answer time of the real upswatch while UPSes flip OB/OL, beside none.

    bench/upswatch/snapshot-under-events.py [--build DIR] [--rounds N] [--count N]
                                            [--flippers N] [--cpus LIST]

One quiet UPS and --flippers UPSes (default 4) on simulated upsd servers;
upswatch watches all of them with a 100 ms read period and its history in a
folder of the run. A client node (bench/snapshot-under-events) sends --count
snapshot requests of one UPS, one after the other, and times each answer.
Each round measures once with no events and once while every flipping UPS
goes OB, OL, OB... as fast as the simulated UPS takes a change (its driver
rereads its file each second, so about one change per second per UPS); every
OB and its end is a power event that upswatch commits to disk before it
tells anyone. Rounds interleave the two phases; the report gives, per round,
the median and 99th percentile of both, the events recorded meanwhile, and
the range of the ratios (with events / without) over the rounds.
--snapshot-flipping times the snapshot of a flipping UPS instead of the
quiet one.
"""
import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
bench_file = importlib.util.spec_from_file_location("upswatch_bench",
                                                  os.path.join(HERE, "upswatch-bench.py"))
upswatch_bench = importlib.util.module_from_spec(bench_file)
bench_file.loader.exec_module(upswatch_bench)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def last_event(bench):
    out = subprocess.run([bench.program("upswatch-query"), "events", "--json", "--max", "1000",
                          "--since", "0"], env=bench.env, capture_output=True, text=True)
    if out.returncode != 0:
        return 0
    return json.loads(out.stdout)["next"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(upswatch_bench.ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--flippers", type=int, default=4)
    parser.add_argument("--snapshot-flipping", action="store_true",
                        help="snapshot a flipping UPS instead of the quiet one")
    parser.add_argument("--cpus", default="")
    args = parser.parse_args()

    bench = upswatch_bench.Bench(args.build, args.cpus)
    client = os.path.join(args.build, "bench", "snapshot-under-events")
    if not os.access(client, os.X_OK):
        sys.exit(f"{client} is missing: build the target snapshot-under-events")
    try:
        quiet = bench.start_ups()
        flippers = [bench.start_ups() for _ in range(args.flippers)]
        keys = [f"ups@127.0.0.1:{port}" for _, port in [quiet] + flippers]
        state = os.path.join(bench.work, "state")
        os.mkdir(state, 0o700)
        bench.start_upswatch(keys, ["--read-period-ms", "100", "--state-dir", state])
        target = keys[1] if args.snapshot_flipping and flippers else keys[0]

        def measure():
            out = subprocess.run(bench.pin + [client, "UPSWatch", target, str(args.count)],
                                 env=bench.env, capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit("the client failed: " + out.stderr)
            return [float(line) for line in out.stdout.split()]

        stop = threading.Event()

        def flip(folder):
            status = "OB"
            while not stop.is_set():
                bench.set_value(folder, "ups.status", status)
                status = "OL" if status == "OB" else "OB"
            bench.set_value(folder, "ups.status", "OL")

        measure()  # warm up
        print(f"snapshot of {target}, {args.count} requests per side, "
              f"{args.flippers} UPSes flipping OB/OL")
        print("round  quiet median/p99 us   events median/p99 us   events  ratio median/p99")
        ratios_median, ratios_p99 = [], []
        for r in range(args.rounds):
            calm = measure()
            threads = [threading.Thread(target=flip, args=(folder,)) for folder, _ in flippers]
            before = last_event(bench)
            stop.clear()
            for thread in threads:
                thread.start()
            time.sleep(1.5)  # the first flips reach upsd
            busy = measure()
            stop.set()
            for thread in threads:
                thread.join()
            recorded = last_event(bench) - before
            qm, qp = statistics.median(calm), percentile(calm, 0.99)
            bm, bp = statistics.median(busy), percentile(busy, 0.99)
            ratios_median.append(bm / qm)
            ratios_p99.append(bp / qp)
            print(f"{r + 1:5}  {qm:8.1f} / {qp:8.1f}    {bm:8.1f} / {bp:8.1f}      {recorded:6}"
                  f"  {bm / qm:5.2f} / {bp / qp:5.2f}")
        print(f"ratio with events / without: median {min(ratios_median):.2f} to "
              f"{max(ratios_median):.2f}, p99 {min(ratios_p99):.2f} to {max(ratios_p99):.2f}")
    finally:
        bench.close()


if __name__ == "__main__":
    main()
