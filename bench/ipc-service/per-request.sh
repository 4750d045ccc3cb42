#!/usr/bin/env bash
# The work of one round trip through the framework, on each side: system
# calls (strace -f -c), allocations and mutex locks (the call_counter
# preload). Each is counted over N and over 2N requests, and the difference
# divided by N, so that start-up and shut-down cancel out.
#   bench/ipc-service/per-request.sh BUILD_FOLDER [N]
set -euo pipefail
build=$1
n=${2:-2000}
bench=$build/bench/ipc_bench
counter=$build/bench/libcall_counter.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WQXIPC_DIR=$work/ipc

# One run: the server (under the given wrapper) and a client, count requests.
# Prints the server's and the client's figures: syscalls mallocs locks.
one_run() {
  local count=$1 tag=$work/run-$1
  rm -f "$tag".*
  mkfifo "$tag.ready"
  strace -f -c -o "$tag.strace" env LD_PRELOAD="$counter" CALL_COUNTER_OUT="$tag.server" \
    "$bench" --serve-for "$count" > "$tag.ready" &
  local server=$!
  head -c 6 "$tag.ready" > /dev/null
  strace -f -c -o "$tag.cstrace" env LD_PRELOAD="$counter" CALL_COUNTER_OUT="$tag.client" \
    "$bench" --client AB "$count"
  wait "$server"
  local side file
  for side in server client; do
    file=$tag.strace
    [ $side = client ] && file=$tag.cstrace
    # The preload's figures are those of the program itself, not of env.
    printf '%s %s %s %s\n' $side \
      "$(awk '$NF == "total" {print $4}' "$file")" \
      "$(cat "$tag.$side".* | awk '/^mallocs/ {m = $2} END {print m}')" \
      "$(cat "$tag.$side".* | awk '/^locks/ {l = $2} END {print l}')"
  done
}

one_run "$n" > "$work/a"
one_run $((2 * n)) > "$work/b"
echo "per request, from runs of $n and $((2 * n)) requests:"
printf '%-8s %10s %10s %10s\n' side syscalls mallocs locks
paste "$work/a" "$work/b" | awk -v n="$n" '{
  printf "%-8s %10.2f %10.2f %10.2f\n", $1, ($6 - $2) / n, ($7 - $3) / n, ($8 - $4) / n }'
