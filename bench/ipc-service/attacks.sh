#!/usr/bin/env bash
# Attacks on a node, each against a test node server of its own: what the
# server reached (its peak memory, VmHWM, and its sockets at the peak and at
# the end) and an honest client's echo round trip before the attack and
# during it, in the same run.
#   bench/ipc-service/attacks.sh BUILD_FOLDER
# The library is the one the loader finds: LD_LIBRARY_PATH=/some/older/lib
# runs the same attacks against another build of it. Every attack is bounded
# in time and bytes (the whole run in about two minutes, under 1 GB), whatever
# the library does.
set -uo pipefail
build=${1:?usage: attacks.sh BUILD_FOLDER}
node=$build/tests/ipc_test_node
[ -x "$node" ] || { echo "no $node: build the target ipc_test_node" >&2; exit 1; }
work=$(mktemp -d)
export WQXIPC_DIR=$work/ipc
# The library's own defaults, with the times shortened (unless set) so that
# stalled and idle peers are dealt with inside the run.
export WQXIPC_STALL_MS=${WQXIPC_STALL_MS:-1000}
export WQXIPC_IDLE_MS=${WQXIPC_IDLE_MS:-2000}

started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the node program in the background: $1 names its output file, the
# rest are its arguments. Sets $last to its process id.
run() {
  local out=$work/$1
  shift
  "$node" "$@" > "$out" 2>&1 &
  last=$!
  started+=("$last")
}

# Waits up to $3 seconds for a line of $1 that matches $2.
wait_for() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q -- "$2" "$work/$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

stop() {
  local pid
  for pid in "$@"; do kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
}

sockets_of() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
hwm_of() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# The server of one attack, and the peak of its sockets, sampled.
start_server() {
  rm -rf "$WQXIPC_DIR"
  run server.out serve server
  server=$last
  wait_for server.out '^ready' 5 || { echo "the server did not start" >&2; exit 1; }
  socket=$(ls "$WQXIPC_DIR"/server.*.sock)
  (
    peak=0
    while kill -0 "$server" 2>/dev/null; do
      n=$(sockets_of "$server")
      if [ "$n" -gt "$peak" ]; then peak=$n; echo "$peak" > "$work/peak"; fi
      sleep 0.02
    done
  ) &
  sampler=$!
  started+=("$sampler")
}

# An honest client's echo round trips: median and largest, in microseconds.
# $1 names it; 20 requests, 20 ms apart.
ping_server() {
  run "$1.out" ping "$1" server 20 20
  local pid=$last
  wait "$pid" 2>/dev/null
  local rtt lost
  rtt=$(awk '/^rtt/ {printf "%d/%d", $2, $3}' "$work/$1.out")
  lost=$(awk '/^lost/ {print $2}' "$work/$1.out")
  echo "${rtt:--}${lost:+ lost $lost}"
}

# One line of the table for the attack that has just ended.
report() {
  local what=$1 calm=$2 during=$3 notes=$4
  local end
  end=$(sockets_of "$server")
  printf '%-26s %9s %7s %5s  %-18s %-26s %s\n' "$what" "$(hwm_of "$server")" \
    "$(cat "$work/peak" 2>/dev/null || echo -)" "$end" "$calm" "$during" "$notes"
  stop "$server" "$sampler"
  rm -f "$work/peak"
}

echo "library: $(LD_LIBRARY_PATH=${LD_LIBRARY_PATH:-} ldd "$node" | awk '/libwqxipc32/ {print $3}')" \
  "${LD_LIBRARY_PATH:+(LD_LIBRARY_PATH=$LD_LIBRARY_PATH)}"
for v in MAX_MESSAGE QUEUE_LIMIT SEND_LIMIT STALL_MS MIN_RATE NODE_BYTES CONNECTION_BYTES \
  CONNECTIONS_PER_PROCESS CONNECTIONS_PER_USER IDLE_MS SEND_TOTAL; do
  eval "value=\${WQXIPC_$v:-default}"
  printf 'WQXIPC_%s=%s ' "$v" "$value"
done
echo
printf '%-26s %9s %7s %5s  %-18s %-26s %s\n' attack "peak KiB" sockets "end" \
  "echo us (calm)" "echo us (during attack)" notes
printf '%-26s %9s %7s %5s  %-18s %-26s %s\n' "" "(VmHWM)" "(peak)" "" "median/max" \
  "median/max" ""

# Twelve connections each declare the largest message, then send a byte of
# it every 50 ms, for at most 8 s.
start_server
calm=$(ping_server calm)
run loris.out loris "$socket" server 12 50 8
loris=$last
wait_for loris.out '^attacking' 5
during=$(ping_server during)
wait_for loris.out '^cut' 15
report "slow loris (12)" "$calm" "$during" "$(grep '^cut' "$work/loris.out")"
stop "$loris"

# Two processes of twelve connections, each sending two 4 MiB requests that
# take 20 ms each to handle: 192 MiB offered.
start_server
calm=$(ping_server calm)
run hoard1.out hoard "$socket" server 12 2 4194304 20
hoard1=$last
run hoard2.out hoard "$socket" server 12 2 4194304 20
hoard2=$last
wait_for hoard1.out '^attacking' 5
wait_for hoard2.out '^attacking' 5
during=$(ping_server during)
wait_for hoard1.out '^sent' 20
wait_for hoard2.out '^sent' 20
notes="$(grep -h '^sent' "$work"/hoard?.out | awk '{s += $2; c += $4} END {
  printf "%d of 48 requests sent, %d connections cut", s, c}'), $(grep -c '^busy' \
  "$work/server.out") handled"
[ "$(cat "$work"/hoard?.out | grep -c '^sent')" -lt 2 ] && notes="$notes; still sending after 20 s"
report "hoarders (24 x 2 x 4 MiB)" "$calm" "$during" "$notes"
stop "$hoard1" "$hoard2"

# One process opens 200 connections and holds them.
start_server
calm=$(ping_server calm)
run connect.out connect "$socket" 200
connect=$last
wait_for connect.out '^cut' 15
during=$(ping_server during)
report "200 connections, 1 process" "$calm" "$during" "$(grep '^cut' "$work/connect.out") by the server"
stop "$connect"

# Eight processes hold twelve silent connections each, for twice the idle time.
start_server
calm=$(ping_server calm)
idlers=()
for i in 1 2 3 4 5 6 7 8; do
  run "idle$i.out" connect "$socket" 12
  idlers+=("$last")
done
for i in 1 2 3 4 5 6 7 8; do wait_for "idle$i.out" '^cut' 15; done
during=$(ping_server during)
sleep "$(awk -v ms="$WQXIPC_IDLE_MS" 'BEGIN {print 2 * ms / 1000}')"
report "96 idle connections" "$calm" "$during" "end: after twice WQXIPC_IDLE_MS"
stop "${idlers[@]}"

# One connection sends 200 requests of 10 ms each at once.
start_server
calm=$(ping_server calm)
run flood.out flood "$socket" server 200 10
flood=$last
wait_for flood.out '^attacking' 10
during=$(ping_server during)
report "backlog of 200 x 10 ms" "$calm" "$during" "one connection"
stop "$flood"

# A sender whose sixteen peers do not read: what it takes and holds, and
# whether its request to a node that reads still goes through.
start_server
sinks=()
for i in $(seq 0 15); do
  run "sink$i.out" hold "sink$i"
  sinks+=("$last")
done
for i in $(seq 0 15); do wait_for "sink$i.out" '^ready' 5; done
run stuff.out stuff stuffer server $(for i in $(seq 0 15); do echo "sink$i"; done)
stuffer=$last
wait_for stuff.out '^hwm' 60
taken=$(awk '/^taken/ {printf "%.1f MiB", $2 / 1048576}' "$work/stuff.out")
echo_line=$(awk '/^echo/ {printf "status %d in %d us", $2, $3}' "$work/stuff.out")
printf '%-26s %9s %7s %5s  %-18s %-26s %s\n' "16 peers that do not read" \
  "$(awk '/^hwm/ {print $2}' "$work/stuff.out")" - - - "$echo_line" \
  "the sender's figures: ${taken:-?} taken before refusals"
stop "$stuffer" "${sinks[@]}" "$server" "$sampler"
