#!/usr/bin/env python3
"""upsmqtt: latency to an MQTT subscriber, traffic, footprint.

    bench/upsmqtt/upsmqtt-bench.py latency   [--build DIR] [--changes N] [--period MS]
    bench/upsmqtt/upsmqtt-bench.py traffic   [--build DIR] [--seconds S]
    bench/upsmqtt/upsmqtt-bench.py footprint [--build DIR] [--seconds S]

latency: from upsd serving a new ups.load (seen by a client that asks upsd
every 2 ms) to UPSWatch's push (a upswatch-query watch printing it) and to
the state message at a mosquitto_sub subscriber; both are printed, and what
upsmqtt adds on top of the push (goal: at most 20 ms). Also the messages
upsmqtt publishes per change.

traffic: messages and bytes per UPS per hour at the default jitter rule
(read period 1 s, small numeric moves at most every 10 s): input.voltage
moves by 0.1-0.3 V every second, and ups.status goes OB and back once a
minute.

footprint: resident memory and CPU of upsmqtt with 1 and 20 UPSes, idle and
while one UPS changes every second.

Every process runs on this machine; the broker is a mosquitto of the
benchmark's own on a free port of 127.0.0.1.
"""
import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The simulated UPSes, upswatch and the helpers of upswatch's own benchmark.
_spec = importlib.util.spec_from_file_location(
    "upswatch_bench", os.path.join(ROOT, "bench", "upswatch", "upswatch-bench.py"))
uwb = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(uwb)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """The lines of a process's stdout, each with the time it was read."""

    def __init__(self, process):
        self.lines = []
        self.seen = threading.Condition()
        threading.Thread(target=self._read, args=(process,), daemon=True).start()

    def _read(self, process):
        for line in process.stdout:
            with self.seen:
                self.lines.append((time.monotonic(), line))
                self.seen.notify_all()

    def count(self):
        with self.seen:
            return len(self.lines)

    def wait(self, after, test, limit=30):
        with self.seen:
            if not self.seen.wait_for(lambda: any(test(l) for _, l in self.lines[after:]), limit):
                return None
            return next(t for t, l in self.lines[after:] if test(l))


class MqttBench(uwb.Bench):
    def start_broker(self):
        self.port = free_port()
        config = os.path.join(self.work, "mosquitto.conf")
        with open(config, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    f"persistence false\nuser {os.environ.get('USER') or 'root'}\n")
        self.background(["/usr/sbin/mosquitto", "-c", config], "mosquitto.log")
        time.sleep(0.3)

    def start_upsmqtt(self, extra=()):
        process = self.background([self.program("upsmqtt"), "--broker",
                                   f"mqtt://127.0.0.1:{self.port}", *extra], "upsmqtt.log")
        deadline = time.monotonic() + 20
        while "subscribed to" not in open(os.path.join(self.work, "upsmqtt.log")).read():
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit("upsmqtt does not come up: see " + self.work + "/upsmqtt.log")
            time.sleep(0.05)
        return process

    def subscribe(self, *topics):
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-v"]
        for topic in topics:
            argv += ["-t", topic]
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, bufsize=1,
                                   errors="replace")
        self.processes.append(process)
        return process


def rewrite(device, var, value, n):
    """Changes one variable of the device file as simulated-ups.sh set does,
    without waiting for upsd."""
    with open(device) as f:
        text = [l for l in f.read().splitlines() if not l.startswith(var + ":")]
    text.append(f"{var}: {value}")
    with open(device + ".new", "w") as f:
        f.write("\n".join(text) + "\n")
    os.replace(device + ".new", device)
    stamp = max(time.time(), os.stat(device).st_mtime) + 1 + n
    os.utime(device, (stamp, stamp))


def latency(bench, changes, period):
    import socket
    folder, port = bench.start_ups()
    key = f"ups@127.0.0.1:{port}"
    bench.start_broker()
    bench.start_upswatch([key], ["--read-period-ms", str(period)])
    bench.start_upsmqtt(["--stats-interval-s", "0"])
    watcher = subprocess.Popen([bench.program("upswatch-query"), "watch", key, "--var",
                                "ups.load", "--json"], env=bench.env, stdout=subprocess.PIPE,
                               text=True, bufsize=1)
    bench.processes.append(watcher)
    pushed = Lines(watcher)
    states = Lines(bench.subscribe("upswatch/#"))
    time.sleep(1.5)
    upsd = socket.create_connection(("127.0.0.1", port))
    device = os.path.join(folder, "etc", "device.dev")
    push_ms, mqtt_ms, added = [], [], []
    first = states.count()
    for n in range(changes):
        value = str(10 + n % 80)
        before_push, before_state = pushed.count(), states.count()
        rewrite(device, "ups.load", value, n)
        deadline = time.monotonic() + 30
        while uwb.upsd_value(upsd, "ups.load") != value:
            if time.monotonic() > deadline:
                sys.exit("upsd does not serve the new value")
            time.sleep(0.002)
        served = time.monotonic()
        at_push = pushed.wait(before_push, lambda l: f'"{value}"' in l)
        at_state = states.wait(before_state,
                               lambda l: "/state " in l and f'"ups.load":"{value}"' in l)
        if at_push is None or at_state is None:
            sys.exit("the change did not arrive: see " + bench.work)
        push_ms.append((at_push - served) * 1000)
        mqtt_ms.append((at_state - served) * 1000)
        added.append((at_state - at_push) * 1000)
    time.sleep(0.5)
    published = states.count() - first
    for name, values in (("UPSWatch push (upswatch-query watch)", push_ms),
                         ("state at mosquitto_sub", mqtt_ms),
                         ("added by upsmqtt (state - push)", added)):
        values.sort()
        print(f"  {name:38s} median {statistics.median(values):7.1f} ms, "
              f"min {values[0]:7.1f}, max {values[-1]:7.1f}")
    print(f"  {changes} changes, read period {period} ms: {published / changes:.2f} messages "
          f"per change (goal: added <= 20 ms)")


def traffic(bench, seconds):
    folder, port = bench.start_ups()
    key = f"ups@127.0.0.1:{port}"
    bench.start_broker()
    bench.start_upswatch([key])  # the defaults: read period 1 s, numeric interval 10 s
    everything = Lines(bench.subscribe("upswatch/#", "homeassistant/#"))
    bench.start_upsmqtt()
    time.sleep(3)
    start_count = everything.count()
    device = os.path.join(folder, "etc", "device.dev")
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        rewrite(device, "input.voltage", f"{230.1 + 0.1 * (n % 3):.1f}", n)
        if n % 60 == 30:
            rewrite(device, "ups.status", "OB DISCHRG", n)
        elif n % 60 == 40:
            rewrite(device, "ups.status", "OL", n)
        n += 1
        time.sleep(1)
    elapsed = time.monotonic() - start
    with everything.seen:
        got = everything.lines[start_count:]
    kinds = {}
    for _, line in got:
        topic = line.split(" ", 1)[0]
        kind = topic.rsplit("/", 1)[-1]
        count, size = kinds.get(kind, (0, 0))
        kinds[kind] = (count + 1, size + len(line.encode()))
    total = sum(size for _, size in kinds.values())
    print(f"  {elapsed:.0f} s, one UPS, default jitter rule; per hour:")
    for kind, (count, size) in sorted(kinds.items()):
        print(f"    {kind:8s} {count * 3600 / elapsed:8.0f} messages {size * 3600 / elapsed / 1024:9.1f} KiB")
    print(f"    {'all':8s} {len(got) * 3600 / elapsed:8.0f} messages {total * 3600 / elapsed / 1024:9.1f} KiB"
          " (topic and payload)")


def footprint(bench, seconds):
    bench.start_broker()
    print(f"upsmqtt footprint, CPU over {seconds} s in % of one core:")
    print(f"  {'UPSes':>5s} {'changes':>8s} {'RSS kB':>8s} {'CPU %':>6s}")
    for count in (1, 20):
        while len(bench.upses) < count:
            bench.start_ups()
        keys = [f"ups@127.0.0.1:{port}" for _, port in bench.upses[:count]]
        watch = bench.start_upswatch(keys)
        bridge = bench.start_upsmqtt()
        for changing in (False, True):
            time.sleep(2)
            before = uwb.proc_cpu_ms(bridge.pid)
            start = time.monotonic()
            n = 0
            while time.monotonic() - start < seconds:
                if changing:
                    rewrite(os.path.join(bench.upses[0][0], "etc", "device.dev"), "ups.load",
                            str(20 + n % 50), n)
                    n += 1
                time.sleep(1)
            cpu = (uwb.proc_cpu_ms(bridge.pid) - before) / ((time.monotonic() - start) * 10)
            print(f"  {count:5d} {'1/s' if changing else 'none':>8s} "
                  f"{uwb.rss_kb(bridge.pid):8d} {cpu:6.2f}")
        for process in (bridge, watch):
            process.terminate()
            process.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["latency", "traffic", "footprint"])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--changes", type=int, default=20)
    parser.add_argument("--period", type=int, default=1000, help="latency: upswatch's read period")
    parser.add_argument("--seconds", type=int, default=20)
    args = parser.parse_args()
    bench = MqttBench(args.build, "")
    try:
        if args.what == "latency":
            latency(bench, args.changes, args.period)
        elif args.what == "traffic":
            traffic(bench, args.seconds)
        else:
            footprint(bench, args.seconds)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
