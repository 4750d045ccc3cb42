#!/usr/bin/env bash
# The NATS transport beside its baselines, in interleaved rounds, pinned to
# one core and then to two:
#   - a round trip through the framework across two system names over NATS
#     beside a bare libnats request/reply of the same bytes (median);
#   - eight client processes at once, the same two ways (requests per second);
#   - the local round trip of ipc_bench with WQXIPC_NATS_URL set beside the
#     same without it: local traffic never touches NATS.
# Prints each round's ratios, then their range. With BEFORE_LIBRARIES (a
# folder with another build's libwqxipc32.so, and its NATS module when it has
# one), each round runs the NATS benchmarks once more with those libraries
# loaded in place of the build's own (LD_LIBRARY_PATH), so that both are
# measured side by side in one run.
#
#   bench/ipc-service/nats-round-trip.sh BUILD_FOLDER [ROUNDS] [BEFORE_LIBRARIES]
set -euo pipefail
build="$(cd "$1" && pwd)"
rounds="${2:-3}"
before="${3:+$(cd "$3" && pwd)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/nats-round-trip.XXXXXX")"
nats_pid=""
cleanup() {
  if [ -n "$nats_pid" ]; then kill -TERM "$nats_pid" 2>/dev/null || true; wait "$nats_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
url="nats://127.0.0.1:$port"
run_server() {  # the server pinned with what it serves
  if [ -n "$nats_pid" ]; then kill -TERM "$nats_pid"; wait "$nats_pid" 2>/dev/null || true; fi
  taskset -c "$1" nats-server -a 127.0.0.1 -p "$port" >/dev/null 2>&1 &
  nats_pid=$!
  sleep 0.3
}

for round in $(seq 1 "$rounds"); do
  for cores in 0 0,1; do
    run_server "$cores"
    out="$work/$round-$cores"
    NATS_BENCH_URL="$url" taskset -c "$cores" "$build/bench/nats_bench" \
      --benchmark_format=json >"$out-nats.json" 2>/dev/null
    if [ -n "$before" ]; then
      LD_LIBRARY_PATH="$before" NATS_BENCH_URL="$url" taskset -c "$cores" "$build/bench/nats_bench" \
        --benchmark_format=json >"$out-before.json" 2>/dev/null
    fi
    WQXIPC_NATS_URL="$url" WQXIPC_NATS_INSECURE=1 taskset -c "$cores" "$build/bench/ipc_bench" \
      --benchmark_filter=BM_FrameworkRoundTrip --benchmark_format=json >"$out-with.json" 2>/dev/null
    env -u WQXIPC_NATS_URL taskset -c "$cores" "$build/bench/ipc_bench" \
      --benchmark_filter=BM_FrameworkRoundTrip --benchmark_format=json >"$out-without.json" 2>/dev/null
  done
done

python3 - "$work" "$rounds" <<'PY'
import json, os, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def counters(path):
    found = {b["name"].split("/")[0]: b for b in json.load(open(path))["benchmarks"]}
    for name, b in found.items():
        if "error_message" in b:
            sys.exit(f"{path}: {name} failed: {b['error_message']}")
    return found
rows = {}
for cores in ("0", "0,1"):
    for r in range(1, rounds + 1):
        base = f"{work}/{r}-{cores}"
        n = counters(base + "-nats.json")
        w = counters(base + "-with.json")["BM_FrameworkRoundTrip"]
        wo = counters(base + "-without.json")["BM_FrameworkRoundTrip"]
        ratios = {
            "round trip, framework / bare": n["BM_FrameworkAcrossNats"]["median_us"] / n["BM_BareNatsRequest"]["median_us"],
            "8 clients, bare / framework (req/s)": n["BM_EightClientsBareNats"]["requests_per_s"] / n["BM_EightClientsAcrossNats"]["requests_per_s"],
            "local round trip, with URL / without": w["median_us"] / wo["median_us"],
        }
        print(f"cores {cores} round {r}: across {n['BM_FrameworkAcrossNats']['median_us']:.1f} us, "
              f"bare {n['BM_BareNatsRequest']['median_us']:.1f} us; 8 clients "
              f"{n['BM_EightClientsAcrossNats']['requests_per_s']:.0f} vs {n['BM_EightClientsBareNats']['requests_per_s']:.0f} req/s; "
              f"local {w['median_us']:.1f} us with URL, {wo['median_us']:.1f} us without")
        if os.path.exists(base + "-before.json"):
            b = counters(base + "-before.json")
            ratios["before: round trip, framework / bare"] = b["BM_FrameworkAcrossNats"]["median_us"] / b["BM_BareNatsRequest"]["median_us"]
            ratios["before: 8 clients, bare / framework"] = b["BM_EightClientsBareNats"]["requests_per_s"] / b["BM_EightClientsAcrossNats"]["requests_per_s"]
            print(f"  before: across {b['BM_FrameworkAcrossNats']['median_us']:.1f} us, "
                  f"bare {b['BM_BareNatsRequest']['median_us']:.1f} us; 8 clients "
                  f"{b['BM_EightClientsAcrossNats']['requests_per_s']:.0f} vs {b['BM_EightClientsBareNats']['requests_per_s']:.0f} req/s")
        for k, v in ratios.items():
            rows.setdefault((cores, k), []).append(v)
for (cores, k), v in rows.items():
    print(f"cores {cores:4} {k:40} {min(v):.2f} .. {max(v):.2f}")
PY
