#!/usr/bin/env bash
# Requests that come as their receiver closes the idle connection they travel
# on: a test node server whose connections close after WQXIPC_IDLE_MS of
# silence (50 unless set), pinned to one core that two busy loops share with
# it, and four clients (unpinned, with the same idle time) that send 150 echo
# requests each, 40 to 60 ms apart. Prints the requests lost (unanswered
# within TIMEOUT_MS, 2000 unless given) out of the 600.
#   bench/ipc-service/idle-close.sh BUILD_FOLDER [TIMEOUT_MS]
# The library is the one the loader finds: LD_LIBRARY_PATH=/some/older/lib
# runs the same scenario against another build of it.
set -uo pipefail
build=${1:?usage: idle-close.sh BUILD_FOLDER [TIMEOUT_MS]}
timeout_ms=${2:-2000}
node=$build/tests/ipc_test_node
[ -x "$node" ] || { echo "no $node: build the target ipc_test_node" >&2; exit 1; }
work=$(mktemp -d)
export WQXIPC_DIR=$work/ipc
export WQXIPC_IDLE_MS=${WQXIPC_IDLE_MS:-50}
cpu=$(taskset -pc $$ | sed 's/.*: //; s/.*[,-]//')

started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

for _ in 1 2; do
  taskset -c "$cpu" sh -c 'while :; do :; done' &
  started+=("$!")
done
taskset -c "$cpu" "$node" serve server > "$work/server" 2>&1 &
started+=("$!")
for ((i = 0; i < 50; i++)); do
  grep -q ready "$work/server" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$work/server" || { echo "the server did not start" >&2; exit 1; }
clients=()
for i in 0 1 2 3; do
  "$node" ping "client$i" server 150 40-60 "$timeout_ms" > "$work/client$i" 2>&1 &
  clients+=("$!")
  started+=("$!")
done
wait "${clients[@]}"
lost=0
for i in 0 1 2 3; do
  n=$(sed -n 's/^lost //p' "$work/client$i")
  [ -n "$n" ] || { echo "client$i printed no count" >&2; exit 1; }
  lost=$((lost + n))
done
echo "lost $lost of 600 (idle ${WQXIPC_IDLE_MS} ms, core $cpu, time-out ${timeout_ms} ms)"
