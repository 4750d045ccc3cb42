#!/usr/bin/env bash
# Local round trips of two builds side by side, in interleaved rounds, each
# beside its raw baselines, pinned to one core and then to two:
#   - one request at a time through the framework (median and 99th
#     percentile) beside a plain Unix-socket ping-pong of the same bytes;
#     on two cores the server and the timed client have a core each;
#   - 8 client processes at once (requests per second) beside a plain
#     epoll server of the same bytes, on the same cores.
# Each round runs every case of the first build, then of the second (or the
# other way round in every other round), so that both see the same machine.
# Prints each round's figures, then the ratios' ranges over the rounds.
#
#   bench/ipc-service/round-trip-rounds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [CPU_A] [CPU_B]
# A build without BM_EightClientRawEpoll (an older one) is compared with the
# other build's raw server.
set -euo pipefail
before="$(cd "$1" && pwd)"
after="$(cd "$2" && pwd)"
rounds="${3:-5}"
cpu_a="${4:-4}"
cpu_b="${5:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/round-trip-rounds.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# run BUILD TAG CORES SERVER_CPU CLIENT_CPU FILTER
run() {
  local build=$1 tag=$2 cores=$3 server=$4 client=$5 filter=$6
  IPC_BENCH_SERVER_CPU="$server" IPC_BENCH_CLIENT_CPU="$client" taskset -c "$cores" \
    "$build/bench/ipc_bench" --benchmark_filter="$filter" --benchmark_format=json \
    >"$work/$tag.json" 2>/dev/null
}

one_build() {  # BUILD NAME ROUND
  local build=$1 name=$2 round=$3
  run "$build" "$round-one-$name-rt" "$cpu_a" "" "" 'BM_FrameworkRoundTrip|BM_PlainSocketPingPong'
  run "$build" "$round-two-$name-rt" "$cpu_a,$cpu_b" "$cpu_b" "$cpu_a" \
    'BM_FrameworkRoundTrip|BM_PlainSocketPingPong'
  run "$build" "$round-two-$name-8" "$cpu_a,$cpu_b" "" "" 'BM_EightClient'
}

for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    one_build "$before" before "$round"; one_build "$after" after "$round"
  else
    one_build "$after" after "$round"; one_build "$before" before "$round"
  fi
done

python3 - "$work" "$rounds" <<'PY'
import json, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def load(tag):
    out = {}
    for b in json.load(open(f"{work}/{tag}.json"))["benchmarks"]:
        out[b["name"].split("/")[0]] = b
    return out
ranges = {}
def note(key, value):
    ranges.setdefault(key, []).append(value)
for r in range(1, rounds + 1):
    eight_raw = {}
    for name in ("before", "after"):
        e = load(f"{r}-two-{name}-8")
        if "BM_EightClientRawEpoll" in e:
            eight_raw[name] = e["BM_EightClientRawEpoll"]["requests_per_s"]
    for name in ("before", "after"):
        for cores in ("one", "two"):
            b = load(f"{r}-{cores}-{name}-rt")
            fw, raw = b["BM_FrameworkRoundTrip"], b["BM_PlainSocketPingPong"]
            p50, p99 = fw["median_us"] / raw["median_us"], fw["p99_us"] / raw["p99_us"]
            print(f"round {r} {name:6} {cores} core(s): framework p50 {fw['median_us']:.2f} us "
                  f"p99 {fw['p99_us']:.2f} us; raw p50 {raw['median_us']:.2f} us "
                  f"p99 {raw['p99_us']:.2f} us; ratio p50 {p50:.2f} p99 {p99:.2f}")
            note((name, cores, "p50 / raw"), p50)
            note((name, cores, "p99 / raw"), p99)
            note((name, cores, "p50 us"), fw["median_us"])
            note((name, cores, "p99 us"), fw["p99_us"])
        e = load(f"{r}-two-{name}-8")
        fw = e["BM_EightClientThroughput"]["requests_per_s"]
        raw = eight_raw.get(name) or eight_raw.get("after") or eight_raw.get("before")
        print(f"round {r} {name:6} 8 clients, two cores: framework {fw:.0f} req/s, "
              f"raw epoll {raw:.0f} req/s, ratio {fw / raw:.2f}")
        note((name, "two", "8 clients / raw epoll"), fw / raw)
        note((name, "two", "8 clients req/s"), fw)
print()
for (name, cores, what), v in sorted(ranges.items(), key=lambda kv: (kv[0][1], kv[0][2], kv[0][0] != "before")):
    print(f"{name:6} {cores} core(s) {what:24} {min(v):9.2f} .. {max(v):9.2f}")
PY
