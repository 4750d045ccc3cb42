#!/usr/bin/env bash
# Two machines on one host: one nats-server on the loopback with a user and
# a password for each machine and the permissions of examples/nats/server.conf,
# upsinfo on system "ups-host" (a simulated UPS served by a real upsd), and
# the query on system "desk", each with an IPC socket folder and a password
# file of its own, so that only NATS joins them. Prints the answer of
#
#   upsinfo-query --node UPSInfo::ups-host
#
# (after what ipc-nodes --system ups-host lists from desk) and stops
# everything it started. Options are passed on to upsinfo-query.
# Exits with upsinfo-query's code: 0 when the UPS agent is available. BUILD_DIR
# names a build folder to use instead of build/.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ROOT="$PWD"
readonly BUILD="${BUILD_DIR:-$ROOT/build}"  # BUILD_DIR: another build folder

scripts/install-deps.sh

echo "== building into build/"
mkdir -p "$BUILD"
quiet() {  # runs a step, showing its output only when it fails
  "$@" >"$BUILD/two-systems.log" 2>&1 || { cat "$BUILD/two-systems.log" >&2; exit 1; }
}
[ -f "$BUILD/build.ninja" ] || quiet cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet ninja -C "$BUILD" upsinfo upsinfo-query gcipcomm wqxipc32 ipc-nodes

work="$(mktemp -d "${TMPDIR:-/tmp}/upsinfo-two-systems.XXXXXX")"
nats_pid=""
upsinfo_pid=""
ups_started=0
stop() {  # a process this script started, by its id
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  local code=$?
  stop "$upsinfo_pid"
  stop "$nats_pid"
  if [ "$ups_started" = 1 ]; then
    tools/simulated-ups/simulated-ups.sh --dir "$work/ups" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# A password per machine, made for this run, in files only their user reads.
umask 077
for system in ups-host desk; do
  head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$work/$system.password"
done
# The example's users and permissions, without TLS: the server is on the
# loopback only.
cat >"$work/nats.conf" <<EOF
authorization {
  UPS_HOST = {
    publish: { allow: ["wqxipc.*.ups-host.*"] }
    subscribe: { allow: ["wqxipc.ups-host.*.*", "_INBOX.ups-host.>"] }
    allow_responses: true
  }
  DESK = {
    publish: { allow: ["wqxipc.*.desk.*"] }
    subscribe: { allow: ["wqxipc.desk.*.*", "_INBOX.desk.>"] }
    allow_responses: true
  }
  users = [
    { user: ups-host, password: "$(cat "$work/ups-host.password")", permissions: \$UPS_HOST }
    { user: desk, password: "$(cat "$work/desk.password")", permissions: \$DESK }
  ]
}
EOF
umask 022
echo "== starting nats-server on 127.0.0.1:$port (a user and password per machine)"
nats-server -a 127.0.0.1 -p "$port" -c "$work/nats.conf" >"$work/nats.log" 2>&1 &
nats_pid=$!
export WQXIPC_NATS_URL="nats://127.0.0.1:$port"

echo "== starting the simulated UPS"
settings="$(tools/simulated-ups/simulated-ups.sh --dir "$work/ups" start)"
ups_started=1
eval "$settings"
echo "   upsd on 127.0.0.1:$UPS_AGENT_PORT, UPS \"$UPS_AGENT_UPS\""

mkdir -m 700 "$work/ups-host" "$work/desk"
echo "== starting upsinfo on system ups-host"
WQXIPC_SYSTEM_NAME=ups-host WQXIPC_DIR="$work/ups-host" WQXIPC_NATS_USER=ups-host \
  WQXIPC_NATS_PASSWORD_FILE="$work/ups-host.password" \
  "$BUILD/bin/upsinfo" >"$work/upsinfo.log" 2>&1 &
upsinfo_pid=$!

as_desk() {
  WQXIPC_SYSTEM_NAME=desk WQXIPC_DIR="$work/desk" WQXIPC_NATS_USER=desk \
    WQXIPC_NATS_PASSWORD_FILE="$work/desk.password" "$@"
}
query() {
  as_desk "$BUILD/bin/upsinfo-query" --node UPSInfo::ups-host "$@"
}
# upsinfo registers within moments (and nats-server starts); until then a
# query finds no node.
for _ in $(seq 1 100); do
  kill -0 "$upsinfo_pid" 2>/dev/null || { echo "upsinfo ended:" >&2; cat "$work/upsinfo.log" >&2; exit 1; }
  if query --timeout 5000 >/dev/null 2>&1; [ $? -ne 1 ]; then break; fi
  sleep 0.1
done

echo "== on system desk: ipc-nodes --system ups-host"
as_desk "$BUILD/bin/ipc-nodes" --system ups-host || true

echo "== on system desk: upsinfo-query --node UPSInfo::ups-host $*"
set +e
query "$@"
code=$?
set -e
exit "$code"
