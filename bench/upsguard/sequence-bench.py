#!/usr/bin/env python3
"""How fast the guard's sequence moves, from the end-to-end rows that measure it.

    bench/upsguard/sequence-bench.py [--build DIR] [--runs N] [--nats | --fsd]
    bench/upsguard/sequence-bench.py [--build DIR] --scale N [--netns]

Runs the row "on battery then low battery" of the guard's end-to-end test N
times (real upsd and dummy-ups, the real upswatch with a read period of
200 ms, a primary, two stage-1 guards and a stage-2 guard as processes) and
prints, per measure, the least, the median and the most over the runs:

- served: from upsd first serving "OB LB" (seen by a client that asks upsd
  every millisecond on a kept connection) to the first stage-1 command.
  The goal is at most the read period plus 100 ms.
- next stage: from the end of the last stage-1 machine (its script's last
  line before it ends its guard) to the stage-2 command. The goal is at
  most 100 ms.

--nats runs the machines as systems of their own over a nats-server.

--fsd runs instead the case of FSD set at upsd by a primary that is not ours
(a session of the test's) and measures from upsd's answer "OK FSD-SET" to the
command of a secondary logged in to upsd with no primary of ours ("lone") and
of one whose primary does not answer ("orphan"). The goal is at most the read
period plus 100 ms.

--scale N runs N guards in three stages (and the primary) as systems of their
own over a cluster of three nats-servers, once, and prints from upsd serving
"OB LB" to the last stage-1 command and to the primary's command, and the
primary's CPU time during the sequence and its resident memory. With --netns
every machine is a network namespace of its own (root, ip and nft; the
kernel must allow N + 2 namespaces), joined by a bridge in the namespace of
the three servers: N up to 253.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build", "w"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--nats", action="store_true")
    parser.add_argument("--fsd", action="store_true")
    parser.add_argument("--scale", type=int, default=0)
    parser.add_argument("--netns", action="store_true")
    args = parser.parse_args()
    program = os.path.join(args.build, "tests", "upsguard_e2e_test")
    if not os.access(program, os.X_OK):
        sys.exit(f"sequence-bench: build {program} first (ninja upsguard_e2e_test)")
    if args.scale:
        env = dict(os.environ, UPSGUARD_SCALE_GUARDS=str(args.scale))
        suite = "GuardNetnsE2eTest" if args.netns else "GuardNatsClusterE2eTest"
        out = subprocess.run([program, "--gtest_also_run_disabled_tests",
                              f"--gtest_filter={suite}.DISABLED_ManyGuards"],
                             env=env, capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"sequence-bench: the run failed:\n{out.stdout}{out.stderr}")
        if "[  SKIPPED ]" in out.stdout:
            sys.exit(f"sequence-bench: skipped:\n{out.stdout}")
        for line in out.stdout.splitlines():
            if line.startswith("measure: "):
                print(line[len("measure: "):])
        return
    test = ("GuardE2eTest.FsdAtUpsdWithoutAPrimaryOfOurs" if args.fsd
            else "GuardNatsE2eTest.Scenarios" if args.nats
            else "GuardE2eTest.FullSequenceOnLowBatteryOrShortRuntime")
    env = dict(os.environ, UPSGUARD_E2E_ROWS="on battery then low battery")
    found = {}
    for run in range(args.runs):
        out = subprocess.run([program, f"--gtest_filter={test}"], env=env,
                             capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"sequence-bench: run {run + 1} failed:\n{out.stdout}{out.stderr}")
        for line in out.stdout.splitlines():
            m = re.match(r"measure: .*: (.*): (\d+) ms$", line)
            if m:
                found.setdefault(m.group(1), []).append(int(m.group(2)))
    for what, values in found.items():
        print(f"{what}: least {min(values)} ms, median {statistics.median(values):.0f} ms, "
              f"most {max(values)} ms over {len(values)} runs")


if __name__ == "__main__":
    main()
