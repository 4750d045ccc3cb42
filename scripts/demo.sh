#!/usr/bin/env bash
# Tries upsinfo out, from a fresh machine on: installs what is missing, builds
# into build/, starts a simulated UPS (dummy-ups and upsd on 127.0.0.1, state
# in a temporary folder), starts upsinfo with a private IPC socket folder, asks
# it with upsinfo-query, prints the answer and stops everything it started.
#
#   scripts/demo.sh            the answer as a table
#   scripts/demo.sh --json     any upsinfo-query options are passed on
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
quiet ninja -C "$BUILD" upsinfo upsinfo-query gcipcomm wqxipc32

work="$(mktemp -d "${TMPDIR:-/tmp}/upsinfo-demo.XXXXXX")"
upsinfo_pid=""
ups_started=0
cleanup() {
  local code=$?
  if [ -n "$upsinfo_pid" ] && kill -0 "$upsinfo_pid" 2>/dev/null; then
    kill -TERM "$upsinfo_pid" 2>/dev/null || true
    wait "$upsinfo_pid" 2>/dev/null || true
  fi
  if [ "$ups_started" = 1 ]; then
    tools/simulated-ups/simulated-ups.sh --dir "$work/ups" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== starting the simulated UPS"
settings="$(tools/simulated-ups/simulated-ups.sh --dir "$work/ups" start)"
ups_started=1
eval "$settings"
echo "   upsd on 127.0.0.1:$UPS_AGENT_PORT, UPS \"$UPS_AGENT_UPS\""

export WQXIPC_DIR="$work/ipc"
mkdir -m 700 "$WQXIPC_DIR"
echo "== starting upsinfo (IPC socket folder $WQXIPC_DIR)"
"$BUILD/bin/upsinfo" >"$work/upsinfo.log" 2>&1 &
upsinfo_pid=$!

# upsinfo registers within moments; until then a query finds no node.
for _ in $(seq 1 100); do
  kill -0 "$upsinfo_pid" 2>/dev/null || { echo "upsinfo ended:" >&2; cat "$work/upsinfo.log" >&2; exit 1; }
  if "$BUILD/bin/upsinfo-query" --timeout 5000 >/dev/null 2>&1; [ $? -ne 1 ]; then break; fi
  sleep 0.1
done

echo "== upsinfo-query $*"
set +e
"$BUILD/bin/upsinfo-query" "$@"
code=$?
set -e
exit "$code"
