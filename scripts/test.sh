#!/usr/bin/env bash
# Builds everything and runs the tests, from a fresh machine onwards.
#   scripts/test.sh            warnings-as-errors build, then the sanitizer build,
#                              then the fuzz targets for a short fixed number of runs
#   scripts/test.sh --quick    the first of these only
# Build folders: build/ci-werror, build/ci-asan, build/ci-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh

# The test fixtures stop the simulated UPS instances they start; one left by
# a test that crashed is stopped here, and nothing else is touched.
stop_left_over_simulated_ups() {
  local pid state dir
  for pid in $(pgrep -f '^/lib/nut/(upsd|dummy-ups)' || true); do
    state=$(tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | sed -n 's/^NUT_STATEPATH=//p')
    dir=${state%/state}
    if [ -n "$state" ] && [ -f "$dir/instance" ]; then
      tools/simulated-ups/simulated-ups.sh --dir "$dir" stop >/dev/null 2>&1 || true
    fi
  done
}
trap stop_left_over_simulated_ups EXIT

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
export CTEST_OUTPUT_ON_FAILURE=1

run_suite() {  # folder, then cmake options
  local dir=$1; shift
  echo "== ${dir}: configure $*"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "== ${dir}: build"
  ninja -C "$dir" -j "$jobs"
  echo "== ${dir}: test"
  (cd "$dir" && ctest -j "$jobs" --timeout 300)
}

run_suite build/ci-werror -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON
[ "$quick" = 1 ] && exit 0

# The sanitizer build: AddressSanitizer (with LeakSanitizer) and UBSan.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON -DBUILD_BENCHMARKS=OFF

# The fuzz targets, built with clang, for a short fixed number of runs.
CC=clang CXX=clang++ cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFUZZ=ON \
  -DSANITIZE=ON -DWERROR=ON -DBUILD_BENCHMARKS=OFF >/dev/null
ninja -C build/ci-fuzz -j "$jobs"
(cd build/ci-fuzz && ctest -L fuzz -j "$jobs" --timeout 600)
echo "== all tests passed"
