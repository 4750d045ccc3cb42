#!/usr/bin/env bash
# Runs a built test suite again and again on a loaded machine, to find the
# tests that only hold when the machine is quiet: COPIES runs of the whole
# suite at once, beside one busy loop per core, until the suite has passed
# PASSES times in a row or ROUNDS rounds have run. Each round's failing tests are listed, and the
# logs are kept in the output folder.
#
#   scripts/test-under-load.sh BUILD_DIR [--copies N] [--passes N] [--rounds N]
#                              [--out DIR] [-- ctest options...]
#
# Example: the sanitizer suite, twice at once, five passes in a row:
#   scripts/test-under-load.sh build/ci-asan --copies 2 --passes 5
#
# Exit code 0 when the suite passed PASSES rounds in a row, 1 otherwise.
set -uo pipefail
build=${1:?usage: $0 BUILD_DIR [--copies N] [--passes N] [--rounds N] [--out DIR] [-- ctest options]}
shift
copies=2 passes=5 rounds=20 out=""
while [ $# -gt 0 ]; do
  case $1 in
    --copies) copies=$2; shift 2 ;;
    --passes) passes=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "unknown option $1; see the head of $0" >&2; exit 2 ;;
  esac
done
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build holds no built test suite; build it first" >&2; exit 2; }
out=${out:-$(mktemp -d "${TMPDIR:-/tmp}/under-load.XXXXXX")}
mkdir -p "$out"

hogs=()
stop_hogs() { for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done; }
trap stop_hogs EXIT
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  hogs+=($!)
done

jobs=$(nproc)
in_a_row=0
for round in $(seq "$rounds"); do
  pids=()
  for copy in $(seq "$copies"); do
    (cd "$build" && CTEST_OUTPUT_ON_FAILURE=1 ctest -j "$jobs" --timeout 600 "$@" \
       >"$out/round$round-copy$copy.log" 2>&1) &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if [ "$failed" = 0 ]; then
    in_a_row=$((in_a_row + 1))
    echo "round $round: passed ($in_a_row in a row)"
  else
    in_a_row=0
    echo "round $round: failed:"
    grep -h -E '^\s+[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception)' \
      "$out"/round"$round"-copy*.log | sed 's/^/  /'
  fi
  [ "$in_a_row" -ge "$passes" ] && { echo "passed $passes rounds in a row; logs in $out"; exit 0; }
done
echo "did not pass $passes rounds in a row in $rounds; logs in $out"
exit 1
