#!/usr/bin/env bash
# Builds everything and runs the tests, from a fresh machine onwards.
#   scripts/test.sh            warnings-as-errors build, then the sanitizer build,
#                              then the threaded tests under ThreadSanitizer, then
#                              the fuzz targets for a short fixed number of runs
#   scripts/test.sh --quick    the first of these only
# Build folders: build/ci-werror, build/ci-asan, build/ci-tsan, build/ci-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh

# The test fixtures stop the simulated UPS instances they start; one left by
# a test that crashed is stopped here. simulated-ups.sh lists the folder of
# every instance it starts in the registry, so only those are stopped: other
# upsd or dummy-ups processes on the machine are none of this run's business.
# Nothing here may change the run's exit status.
readonly ROOT="$PWD"
SIMULATED_UPS_REGISTRY="$(mktemp "${TMPDIR:-/tmp}/simulated-ups-registry.XXXXXX")"
export SIMULATED_UPS_REGISTRY
stop_left_over_simulated_ups() {
  local code=$? dir
  set +e
  while IFS= read -r dir; do
    if [ -f "$dir/instance" ]; then
      "$ROOT/tools/simulated-ups/simulated-ups.sh" --dir "$dir" stop >/dev/null 2>&1
    fi
  done < "$SIMULATED_UPS_REGISTRY"
  rm -f "$SIMULATED_UPS_REGISTRY"
  exit "$code"
}
trap stop_left_over_simulated_ups EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
export CTEST_OUTPUT_ON_FAILURE=1

build_suite() {  # folder, then cmake options
  local dir=$1; shift
  echo "== ${dir}: configure $*"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "== ${dir}: build"
  ninja -C "$dir" -j "$jobs"
}

run_suite() {  # folder, then cmake options
  build_suite "$@"
  echo "== $1: test"
  (cd "$1" && ctest -j "$jobs" --timeout 300)
}

run_suite build/ci-werror -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON
[ "$quick" = 1 ] && exit 0

# The sanitizer build: AddressSanitizer (with LeakSanitizer) and UBSan.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON -DBUILD_BENCHMARKS=OFF

# The threaded tests under ThreadSanitizer. Every process writes its reports
# to a folder, so that a report from a child process, whose exit code a test
# may not look at, fails the run too. The death tests re-run the test program
# (death_test_style "threadsafe") and the IPC tests exec after fork, so no
# child goes on with threads after a fork and die_after_fork keeps its default.
build_suite build/ci-tsan -DCMAKE_BUILD_TYPE=Debug -DTSAN=ON -DWERROR=ON -DBUILD_BENCHMARKS=OFF
echo "== build/ci-tsan: test (label threads)"
tsan_reports="$ROOT/build/ci-tsan/tsan-reports"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
tsan_status=0
(cd build/ci-tsan &&
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$tsan_reports/report suppressions=$ROOT/scripts/tsan-suppressions.txt" \
    ctest -L threads -j "$jobs" --timeout 300) || tsan_status=$?
if [ -n "$(ls -A "$tsan_reports")" ]; then
  cat "$tsan_reports"/* >&2
  echo "== ThreadSanitizer reports above (kept in $tsan_reports)" >&2
  [ "$tsan_status" != 0 ] || tsan_status=1
fi
[ "$tsan_status" = 0 ] || exit "$tsan_status"

# The fuzz targets, built with clang, for a short fixed number of runs.
CC=clang CXX=clang++ cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFUZZ=ON \
  -DSANITIZE=ON -DWERROR=ON -DBUILD_BENCHMARKS=OFF >/dev/null
ninja -C build/ci-fuzz -j "$jobs"
(cd build/ci-fuzz && ctest -L fuzz -j "$jobs" --timeout 600)
echo "== all tests passed"
