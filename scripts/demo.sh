#!/usr/bin/env bash
# Tries the programs out, from a fresh machine on: installs what is missing,
# builds into build/, starts two simulated UPSes, both called "ups" (dummy-ups
# and a upsd each, on two ports of 127.0.0.1, state in a temporary folder),
# and with a private IPC socket folder:
#   - upsinfo, for the first UPS, asked once with upsinfo-query;
#   - upswatch, for both, listed with upswatch-query; then upswatch-query
#     watches while the second UPS goes on battery and back, and prints each
#     change as it comes; then the power events that its history kept.
#   - upsmqtt, for both, to a mosquitto of its own; prints what a subscriber
#     that comes late gets, then the state and event messages of an outage.
#   - upswatch's web page and its JSON (the address is printed; open it while
#     the demo runs, or see what /api/ups answers);
#   - upsguard, a primary and one stage-1 secondary for the first UPS, their
#     status and a rehearsal of the shutdown sequence (commands replaced by
#     log lines; the command given is /bin/true, so nothing could shut down).
# Everything it started is stopped at the end.
#
#   scripts/demo.sh            the answers as tables
#   scripts/demo.sh --json     any options are passed on to upsinfo-query
#
# Exits with upsinfo-query's code: 0 when the UPS agent is available.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ROOT="$PWD"
readonly BUILD="$ROOT/build"

scripts/install-deps.sh

echo "== building into build/"
mkdir -p "$BUILD"
quiet() {  # runs a step, showing its output only when it fails
  "$@" >"$BUILD/demo.log" 2>&1 || { cat "$BUILD/demo.log" >&2; exit 1; }
}
[ -f "$BUILD/build.ninja" ] || quiet cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet ninja -C "$BUILD" upsinfo upsinfo-query upswatch upswatch-query gcipcomm wqxipc32
quiet ninja -C "$BUILD" upsmqtt upsguard upsguard-query

work="$(mktemp -d "${TMPDIR:-/tmp}/upsinfo-demo.XXXXXX")"
pids=()
upses=()
cleanup() {
  local code=$? pid dir
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  for dir in "${upses[@]}"; do
    tools/simulated-ups/simulated-ups.sh --dir "$dir" stop >/dev/null 2>&1 || true
  done
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== starting two simulated UPSes"
ports=()
for n in 1 2; do
  upses+=("$work/ups$n")
  settings="$(tools/simulated-ups/simulated-ups.sh --dir "$work/ups$n" start --name ups)"
  eval "$settings"
  ports+=("$UPS_AGENT_PORT")
  echo "   upsd on 127.0.0.1:$UPS_AGENT_PORT, UPS \"$UPS_AGENT_UPS\""
done
export UPS_AGENT_PORT="${ports[0]}" UPS_AGENT_UPS=ups   # upsinfo reads the first

export WQXIPC_DIR="$work/ipc"
mkdir -m 700 "$WQXIPC_DIR"

# Starts a program in the background, its output in a log, and waits until
# the probe command stops failing with code 1 (no node yet).
start_node() {  # name, probe command..., then -- and the program's command
  local name=$1; shift
  local probe=()
  while [ "$1" != -- ]; do probe+=("$1"); shift; done
  shift
  "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  local pid=$!
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { echo "$name ended:" >&2; cat "$work/$name.log" >&2; exit 1; }
    if "${probe[@]}" >/dev/null 2>&1; [ $? -ne 1 ]; then return 0; fi
    sleep 0.1
  done
}

echo "== starting upsinfo (IPC socket folder $WQXIPC_DIR)"
start_node upsinfo "$BUILD/bin/upsinfo-query" --timeout 5000 -- "$BUILD/bin/upsinfo"

echo "== upsinfo-query $*"
set +e
"$BUILD/bin/upsinfo-query" "$@"
code=$?
set -e

keys=("ups@127.0.0.1:${ports[0]}" "ups@127.0.0.1:${ports[1]}")
echo "== starting upswatch ${keys[*]}"
start_node upswatch "$BUILD/bin/upswatch-query" list -- \
  "$BUILD/bin/upswatch" --read-period-ms 500 --state-dir "$work/state" --web-listen 0 "${keys[@]}"
# Both UPSes are read within a moment of the start.
for _ in $(seq 1 50); do
  [ "$("$BUILD/bin/upswatch-query" list --json | grep -o '"readiness": *302' | wc -l)" = 2 ] && break
  sleep 0.1
done

echo "== upswatch-query list"
"$BUILD/bin/upswatch-query" list

echo "== upswatch-query watch --var ups.status --var battery.charge --var input.voltage,"
echo "   while ${keys[1]} goes on battery and back"
"$BUILD/bin/upswatch-query" watch --var ups.status --var battery.charge --var input.voltage &
watcher=$!
pids+=("$watcher")
sleep 1
tools/simulated-ups/simulated-ups.sh --dir "$work/ups2" set ups.status "OB DISCHRG" >/dev/null
sleep 1
tools/simulated-ups/simulated-ups.sh --dir "$work/ups2" set ups.status OL >/dev/null
sleep 1
kill -INT "$watcher"
wait "$watcher" || true

echo "== upswatch-query events: what the history kept"
"$BUILD/bin/upswatch-query" events

web_port="$(sed -n 's/.*serving \/, .* on port \([0-9]*\).*/\1/p' "$work/upswatch.log" | tail -1)"
if [ -n "$web_port" ]; then
  echo "== the web page: http://127.0.0.1:$web_port/ (while the demo runs); /api/ups answers:"
  curl -s "http://127.0.0.1:$web_port/api/ups" | cut -c1-400
  echo
fi

echo "== upsmqtt: both UPSes to a mosquitto of the demo's own, with Home Assistant discovery"
mqtt_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
  "$mqtt_port" "$(id -un)" > "$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
sleep 0.3
"$BUILD/bin/upsmqtt" --broker "mqtt://127.0.0.1:$mqtt_port" --client-id upsmqtt-demo \
  >"$work/upsmqtt.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q "subscribed to" "$work/upsmqtt.log" && break; sleep 0.1; done
sleep 0.5
echo "== what a subscriber that comes now gets (retained; payloads cut at 150 bytes):"
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'upswatch/#' -t 'homeassistant/#' -v -W 1 \
  2>/dev/null | cut -c1-150 || true
echo "== and while ${keys[1]} goes on battery and back (state and event messages):"
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'upswatch/+/event' -t 'upswatch/+/state' -v \
  -W 4 -R 2>/dev/null | cut -c1-150 &
subscriber=$!
sleep 0.5
tools/simulated-ups/simulated-ups.sh --dir "$work/ups2" set ups.status "OB DISCHRG" >/dev/null
sleep 1
tools/simulated-ups/simulated-ups.sh --dir "$work/ups2" set ups.status OL >/dev/null
wait "$subscriber" || true

echo "== upsguard: a primary and one stage-1 secondary for ${keys[0]}"
guard_options=(--shutdown-command /bin/true --lead-time-s 5 "${keys[0]}")
start_node upsguard "$BUILD/bin/upsguard-query" status -- \
  "$BUILD/bin/upsguard" --role primary --guard UPSGuard-web1 "${guard_options[@]}"
"$BUILD/bin/upsguard" --role secondary --node UPSGuard-web1 --primary UPSGuard --stage 1 \
  "${guard_options[@]}" >"$work/upsguard-web1.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q "registered" "$work/upsguard.log" && break; sleep 0.1; done
echo "== upsguard-query status: what each guard would do now, and why"
"$BUILD/bin/upsguard-query" status || true
echo "== upsguard-query rehearse: the whole sequence, nothing run"
"$BUILD/bin/upsguard-query" rehearse || true
exit "$code"
