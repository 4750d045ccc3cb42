#!/usr/bin/env bash
# What a process pays for NATS it does not use, in two builds side by side
# (BEFORE: say, the branch point; AFTER: this tree), NATS unset:
#   - start to ready of upsinfo (its node's socket made) beside a raw C++
#     socket server (nats_start_probe.cc), the median of 50 starts, in
#     interleaved rounds, pinned to one core and then to two; prints each
#     round and the range of upsinfo / raw for each build;
#   - upsinfo's peak memory (VmHWM) after queries against the simulated UPS
#     (bench/upsinfo/query-latency.py) for each build.
#
#   bench/ipc-service/nats-module-cost.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
before="$(cd "$1" && pwd)"
after="$(cd "$2" && pwd)"
rounds="${3:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/nats-module-cost.XXXXXX")"
trap 'rm -rf "$work"' EXIT
c++ -std=c++20 -O2 -o "$work/probe" "$here/nats_start_probe.cc"
mkdir "$work/folder"

starts=50
ready() {  # cores, program...: the median start to ready in microseconds
  local cores="$1"
  shift
  env -u WQXIPC_NATS_URL WQXIPC_DIR="$work/folder" UPS_AGENT_PORT=1 \
    taskset -c "$cores" "$work/probe" time "$work/folder" "$starts" "$@"
}

results="$work/results"
for round in $(seq 1 "$rounds"); do
  for cores in 0 0,1; do
    raw="$(ready "$cores" "$work/probe" raw "$work/folder")"
    old="$(ready "$cores" "$before/bin/upsinfo")"
    new="$(ready "$cores" "$after/bin/upsinfo")"
    echo "cores $cores round $round: raw $raw us, before $old us, after $new us"
    echo "$cores $raw $old $new" >>"$results"
  done
done
python3 - "$results" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    cores, raw, old, new = line.split()
    rows.setdefault(cores, []).append((float(raw), float(old), float(new)))
for cores, r in rows.items():
    b = [o / w for w, o, n in r]
    a = [n / w for w, o, n in r]
    print(f"cores {cores:4} start to ready / raw: before {min(b):.2f} .. {max(b):.2f}, "
          f"after {min(a):.2f} .. {max(a):.2f}")
PY
for build in "$before" "$after"; do
  echo "upsinfo of $build:"
  python3 "$here/../upsinfo/query-latency.py" --build "$build" --queries 20 | grep -i memory
done
