#!/usr/bin/env bash
# Builds everything and runs the tests, from a fresh machine onwards.
#   scripts/test.sh            warnings-as-errors build, then the sanitizer build,
#                              then the threaded tests under ThreadSanitizer, then
#                              the fuzz targets for a short fixed number of runs
#   scripts/test.sh --quick    the first of these only
# Build folders: build/ci-werror, build/ci-asan, build/ci-tsan, build/ci-fuzz.
# Each build after the first runs at low priority while the tests of the one
# before it run (its output in build/ci-NAME.build.log, shown if it fails);
# with ccache installed every build compiles through it.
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
  stop_background_build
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
# The tests mostly wait for upsd, for timers and for each other: a suite run
# eight at a time keeps about one core busy. Twice as many tests as cores run
# at once, still less than test-under-load.sh asks of every test.
test_jobs=$((2 * jobs))
export CTEST_OUTPUT_ON_FAILURE=1

# Objects from ccache when it is there: a run after a small change, or in a
# fresh clone of the same tree, compiles only what changed.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$ROOT"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

build_suite() {  # folder, then cmake options; BUILD_TARGETS: what to build (default all)
  local dir=$1; shift
  echo "== ${dir}: configure $*"
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  echo "== ${dir}: build"
  # shellcheck disable=SC2086
  ninja -C "$dir" -j "$jobs" ${BUILD_TARGETS:-}
}

# The tests mostly wait on sockets and timers; the next build takes the
# cores they leave, at low priority so that it never starves them.
background_pid="" background_dir=""
start_background_build() {  # folder, then cmake options
  background_dir=$1
  echo "== $1: configure and build in the background (log in $1.build.log)"
  (renice -n 10 -p "$BASHPID" >/dev/null 2>&1 || true; build_suite "$@") >"$1.build.log" 2>&1 &
  background_pid=$!
}
finish_background_build() {
  local status=0
  wait "$background_pid" || status=$?
  background_pid=""
  if [ "$status" != 0 ]; then
    cat "$background_dir.build.log" >&2
    echo "== $background_dir: the build failed (its log above, kept in $background_dir.build.log)" >&2
    exit "$status"
  fi
  echo "== $background_dir: built"
}
stop_background_build() {  # when the run ends early: ninja stops what it runs on SIGTERM
  [ -n "${background_pid:-}" ] || return 0
  pkill -TERM -P "$background_pid" 2>/dev/null
  kill -TERM "$background_pid" 2>/dev/null
  wait "$background_pid" 2>/dev/null
  background_pid=""
}

test_suite() {  # folder, then ctest options
  local dir=$1; shift
  echo "== ${dir}: test $*"
  (cd "$dir" && ctest -j "$test_jobs" --timeout 300 "$@")
}

build_suite build/ci-werror -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON
if [ "$quick" = 1 ]; then
  test_suite build/ci-werror
  exit 0
fi

# The sanitizer build: AddressSanitizer (with LeakSanitizer) and UBSan.
start_background_build build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON \
  -DBUILD_BENCHMARKS=OFF
test_suite build/ci-werror
finish_background_build

# The threaded tests under ThreadSanitizer, built while the sanitizer tests run.
start_background_build build/ci-tsan -DCMAKE_BUILD_TYPE=Debug -DTSAN=ON -DWERROR=ON \
  -DBUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  test_suite build/ci-asan
finish_background_build

# The fuzz targets, built with clang (the fuzz targets alone), while the
# threaded tests run.
CC=clang CXX=clang++ BUILD_TARGETS=fuzzers start_background_build build/ci-fuzz \
  -DCMAKE_BUILD_TYPE=Debug -DFUZZ=ON -DSANITIZE=ON -DWERROR=ON -DBUILD_BENCHMARKS=OFF

# Every process writes its reports to a folder, so that a report from a
# child process, whose exit code a test may not look at, fails the run too.
# The death tests re-run the test program (death_test_style "threadsafe") and
# the IPC tests exec after fork, so no child goes on with threads after a
# fork and die_after_fork keeps its default.
tsan_reports="$ROOT/build/ci-tsan/tsan-reports"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
tsan_status=0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$tsan_reports/report suppressions=$ROOT/scripts/tsan-suppressions.txt" \
  test_suite build/ci-tsan -L threads || tsan_status=$?
if [ -n "$(ls -A "$tsan_reports")" ]; then
  cat "$tsan_reports"/* >&2
  echo "== ThreadSanitizer reports above (kept in $tsan_reports)" >&2
  [ "$tsan_status" != 0 ] || tsan_status=1
fi
[ "$tsan_status" = 0 ] || exit "$tsan_status"
finish_background_build

# The fuzz targets for a short fixed number of runs.
test_suite build/ci-fuzz -L fuzz
echo "== all tests passed"
