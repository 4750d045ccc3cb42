#!/usr/bin/env python3
"""The cost of the values' samples in upswatch's history.

    bench/upswatch/samples-cost.py size     [--build DIR] [--ups N] [--vars N]
    bench/upswatch/samples-cost.py snapshot [--build DIR] [--rounds N] [--count N] [--cpus LIST]

size: the real upswatch makes a history file (its schema); then the minutes
of one day of --ups UPSes (default 50) with --vars sampled variables each
(default 8, what the simulated UPS reports) go in as the writer puts them:
one transaction per minute of all UPSes, in WAL mode with synchronous=FULL,
through the same SQLite library. Prints the time of each minute's
transaction (the writer's time per minute of them), of making each hour from
its minutes, and the file's growth per UPS per day of minutes and per year
of hours, and what a UPS costs when both are kept (7 days, a year).

snapshot: two upswatch watching the same five simulated UPSes, one with
samples read every second (--samples-period-s 1), one without samples
(--samples-minute-days 0); snapshot answer times of each (the client of
snapshot-under-events.py), in rounds each spanning the end of a minute, when
the minutes are written, the two sides taking turns in batches of a tenth. Prints the median and 99th percentile
of both and their ratios.
"""
import argparse
import os
import runpy
import sqlite3
import statistics
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
# The push benchmark's helpers; its file name is not a module name.
upswatch_bench = types.SimpleNamespace(
    **runpy.run_path(os.path.join(HERE, "upswatch-bench.py"), run_name="upswatch_bench"))

VARS = ["battery.charge", "battery.runtime", "battery.voltage", "input.voltage",
        "input.frequency", "output.voltage", "ups.load", "ups.realpower", "ups.power",
        "output.frequency", "input.current", "output.current", "battery.current",
        "battery.temperature", "ups.temperature", "ups.efficiency"]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def make_history(bench):
    """A history file of the program's own schema, made by the program."""
    state = os.path.join(bench.work, "state-size")
    os.mkdir(state, 0o700)
    process = bench.background([bench.program("upswatch"), "--state-dir", state,
                                "--node", "SamplesSize", "ups@127.0.0.1:9"], "size.log")
    path = os.path.join(state, "history.db")
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            sys.exit("upswatch made no history: see " + bench.work + "/size.log")
        time.sleep(0.05)
    time.sleep(0.5)
    process.terminate()
    process.wait(10)
    return path


def file_bytes(db, path):
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return os.path.getsize(path)


def size(args):
    bench = upswatch_bench.Bench(args.build, "")
    try:
        path = make_history(bench)
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        series = {}
        for u in range(args.ups):
            for v in VARS[:args.vars]:
                key = f"ups{u}@10.0.0.{u % 250}:3493"
                db.execute("INSERT OR IGNORE INTO series(ups, var) VALUES(?, ?)", (key, v))
                series[(key, v)] = db.execute("SELECT id FROM series WHERE ups = ? AND var = ?",
                                              (key, v)).fetchone()[0]
        start = file_bytes(db, path)
        day0 = 1798934400  # a UTC midnight
        minute_ms, hour_ms = [], []
        for m in range(1440):
            t = day0 + 60 * m
            rows = [(sid, t, 228.0 + (m % 7), 229.5 + (m % 5) / 10, 231.0 + (m % 3), 12)
                    for sid in series.values()]
            began = time.perf_counter()
            db.execute("BEGIN IMMEDIATE")
            db.executemany("INSERT OR REPLACE INTO samples_minute(series, t, min, mean, max, n) "
                           "VALUES(?, ?, ?, ?, ?, ?)", rows)
            db.execute("COMMIT")
            minute_ms.append((time.perf_counter() - began) * 1000)
        minutes_bytes = file_bytes(db, path) - start
        for h in range(24):
            t = day0 + 3600 * h
            began = time.perf_counter()
            db.execute("BEGIN IMMEDIATE")
            db.execute("INSERT OR REPLACE INTO samples_hour(series, t, min, mean, max, n) "
                       "SELECT m.series, ?1, min(m.min), sum(m.mean * m.n) / sum(m.n), "
                       "max(m.max), sum(m.n) FROM series s JOIN samples_minute m "
                       "ON m.series = s.id AND m.t >= ?1 AND m.t < ?2 GROUP BY m.series",
                       (t, t + 3600))
            db.execute("COMMIT")
            hour_ms.append((time.perf_counter() - began) * 1000)
        before_year = file_bytes(db, path)
        # A year of hours for the first UPS alone.
        first = [sid for (key, _), sid in series.items() if key.startswith("ups0@")]
        db.execute("BEGIN")
        db.executemany("INSERT OR REPLACE INTO samples_hour(series, t, min, mean, max, n) "
                       "VALUES(?, ?, 1, 2, 3, 720)",
                       [(sid, day0 - 3600 * h) for sid in first for h in range(1, 365 * 24)])
        db.execute("COMMIT")
        year_bytes = file_bytes(db, path) - before_year
        db.close()
        per_day = minutes_bytes / args.ups
        print(f"{args.ups} UPSes x {args.vars} variables, one day of minutes "
              f"({1440 * len(series)} rows):")
        print(f"  writer time per minute of all of them: median {statistics.median(minute_ms):.2f} ms,"
              f" p99 {percentile(minute_ms, 0.99):.2f} ms, max {max(minute_ms):.2f} ms")
        print(f"  making an hour of all of them from its minutes: median "
              f"{statistics.median(hour_ms):.2f} ms, max {max(hour_ms):.2f} ms")
        print(f"  file growth: {minutes_bytes / 1e6:.2f} MB in all, {per_day / 1024:.0f} KiB "
              f"per UPS per day of minutes ({per_day / (1440 * args.vars):.1f} bytes a row)")
        print(f"  a year of hours of one UPS: {year_bytes / 1024:.0f} KiB "
              f"({year_bytes / (8760 * args.vars):.1f} bytes a row)")
        print(f"  kept as by default (minutes 7 days, hours a year): about "
              f"{(7 * per_day + year_bytes) / 1e6:.1f} MB per UPS")
    finally:
        bench.close()


def snapshot(args):
    bench = upswatch_bench.Bench(args.build, args.cpus)
    client = os.path.join(args.build, "bench", "snapshot-under-events")
    if not os.access(client, os.X_OK):
        sys.exit(f"{client} is missing: build the target snapshot-under-events")
    try:
        upses = [bench.start_ups() for _ in range(5)]
        keys = [f"ups@127.0.0.1:{port}" for _, port in upses]
        sides = {"samples": ["--samples-period-s", "1"], "none": ["--samples-minute-days", "0"]}
        for name, extra in sides.items():
            state = os.path.join(bench.work, "state-" + name)
            os.mkdir(state, 0o700)
            bench.background([bench.program("upswatch"), "--node", "Watch" + name,
                              "--read-period-ms", "100", "--state-dir", state, *extra, *keys],
                             name + ".log")
        time.sleep(3)

        def measure(node, count):
            out = subprocess.run(bench.pin + [client, node, keys[0], str(count)],
                                 env=bench.env, capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit("the client failed: " + out.stderr)
            return [float(line) for line in out.stdout.split()]

        measure("Watchsamples", args.count)
        measure("Watchnone", args.count)
        print(f"snapshot of {keys[0]}, {args.count} requests per side and round in batches of "
              f"{args.count // 10} taken in turn, each round spanning the end of a minute")
        print("round  none median/p99 us   samples median/p99 us   ratio median/p99")
        rm, rp = [], []
        for r in range(args.rounds):
            result = {"samples": [], "none": []}
            # Start a little before a minute ends (its minutes are written
            # then), and alternate short batches of the two sides, so that
            # both see the same load of the machine.
            time.sleep((60 - time.time() % 60 + 59.5) % 60)
            for batch in range(10):
                for name in (("samples", "none") if batch % 2 == 0 else ("none", "samples")):
                    result[name] += measure("Watch" + name, args.count // 10)
            nm, np_ = statistics.median(result["none"]), percentile(result["none"], 0.99)
            sm, sp = statistics.median(result["samples"]), percentile(result["samples"], 0.99)
            rm.append(sm / nm)
            rp.append(sp / np_)
            print(f"{r + 1:5}  {nm:8.1f} / {np_:8.1f}   {sm:8.1f} / {sp:8.1f}        "
                  f"{sm / nm:5.2f} / {sp / np_:5.2f}")
        print(f"ratio with samples / without: median {min(rm):.2f} to {max(rm):.2f}, "
              f"p99 {min(rp):.2f} to {max(rp):.2f}")
    finally:
        bench.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["size", "snapshot"])
    parser.add_argument("--build", default=os.path.join(upswatch_bench.ROOT, "build"))
    parser.add_argument("--ups", type=int, default=50)
    parser.add_argument("--vars", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--cpus", default="")
    args = parser.parse_args()
    size(args) if args.what == "size" else snapshot(args)


if __name__ == "__main__":
    main()
