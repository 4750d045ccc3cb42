#!/usr/bin/env bash
# Where the CPU of the 8-client benchmarks goes: for the framework's server
# and for the plain epoll server, each with its 8 clients on the same two
# cores, the CPU time per request of the whole run (user and system) and of
# the server process alone, and the context switches of each, in rounds.
#   bench/ipc-service/eight-client-cpu.sh BUILD [ROUNDS] [CPUS]
# Each benchmark makes 3 iterations of 8 x 5000 requests; the run's figures
# include the benchmark's own start (and, for the framework, the start of
# each client process).
set -euo pipefail
build="$(cd "$1" && pwd)"
rounds="${2:-3}"
cpus="${3:-4,5}"
requests=120000
work="$(mktemp -d "${TMPDIR:-/tmp}/eight-client-cpu.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export WQXIPC_DIR="$work/ipc"
mkdir -p "$WQXIPC_DIR"

# figure FILE EVENT: the count perf stat gave for EVENT (CSV output).
figure() { awk -F, -v e="$2" '$3 == e {print $1}' "$1"; }

for round in $(seq 1 "$rounds"); do
  for filter in BM_EightClientRawEpoll BM_EightClientThroughput; do
    tag="$work/$round-$filter"
    perf stat -x, -e task-clock,context-switches,user_time,system_time -o "$tag.all" \
      taskset -c "$cpus" "$build/bench/ipc_bench" --benchmark_filter="$filter" \
      --benchmark_format=json >"$tag.json" 2>/dev/null &
    runner=$!
    # The server is the benchmark's first child and lives through all its
    # iterations; wait for it to appear.
    server=""
    until [ -n "$server" ]; do
      bench=$(pgrep -P "$runner" -f ipc_bench | head -1 || true)
      [ -n "$bench" ] && server=$(pgrep -P "$bench" | sort -n | head -1 || true)
      kill -0 "$runner" 2>/dev/null || break
    done
    if [ -n "$server" ]; then
      perf stat -x, -e task-clock,context-switches -p "$server" -o "$tag.server" 2>/dev/null &
      watcher=$!
    fi
    wait "$runner"
    if [ -n "$server" ]; then
      kill -INT "$watcher" 2>/dev/null || true
      wait "$watcher" 2>/dev/null || true
    fi
    python3 - "$tag" "$filter" "$round" "$requests" <<'PY'
import json, sys
tag, name, rnd, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def load(path):
    out = {}
    try:
        for line in open(path):
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[0] not in ("", "<not counted>", "<not supported>"):
                out[parts[2]] = float(parts[0])
    except FileNotFoundError:
        pass
    return out
rate = [b for b in json.load(open(tag + ".json"))["benchmarks"]][0]["requests_per_s"]
a, s = load(tag + ".all"), load(tag + ".server")
us = lambda ms: ms * 1000.0 / n
# The kernel's accounting splits the time between user and system space; the
# split is applied to the task clock, which measures the whole.
total = us(a.get("task-clock", 0))
split = a.get("user_time", 0) + a.get("system_time", 0)
user = total * a.get("user_time", 0) / split if split else 0.0
line = (f"round {rnd} {name:26} {rate:9.0f} req/s; per request: all {total:5.2f} us"
        f" (user {user:4.2f}, system {total - user:5.2f}),"
        f" {a.get('context-switches', 0) / n:4.2f} switches")
if s:
    line += f"; server {us(s.get('task-clock', 0)):4.2f} us, {s.get('context-switches', 0) / n:4.2f} switches"
print(line)
PY
  done
done
