#!/usr/bin/env bash
# Builds the Debian package upswatch for the prefix /usr into
# BUILD_DIR/package/upswatch_<version>_<arch>.deb and checks it with lintian.
#
# usage: scripts/package.sh [BUILD_DIR]     (default: build/release)
#
# BUILD_DIR is configured for the package when it is new: Release with
# Debian's build flags (dpkg-buildflags, hardening included), the prefix /usr
# (libraries in /usr/lib/<triplet>, settings in /etc), no tests or
# benchmarks. A folder configured before keeps its settings; with another
# prefix than /usr the package is refused, as Debian packages never install
# under /usr/local.
# Exit codes: 0 the package was built (lintian's findings are printed, and
# fail it only when they are errors); 1 a step failed; 2 usage.
set -euo pipefail

if [ $# -gt 1 ] || [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  [ $# -gt 1 ] && exit 2
  exit 0
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build/release}

for tool in cmake ninja cpack dpkg-buildflags dpkg-shlibdeps help2man; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package.sh: $tool is missing: run scripts/install-deps.sh (Debian: dpkg-dev, help2man)" >&2
    exit 1
  fi
done

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # Debian's flags, with every hardening feature (bindnow, PIE, fortify).
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  eval "$(dpkg-buildflags --export=sh)"
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF "${launcher[@]}"
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
  echo "package.sh: $build_dir is configured for the prefix $prefix; the package installs" \
       "under /usr: give a new folder, or reconfigure with -DCMAKE_INSTALL_PREFIX=/usr" >&2
  exit 1
fi
ninja -C "$build_dir" -j"${JOBS:-$(nproc)}"
(cd "$build_dir" && cpack -G DEB)
deb=$(ls -t "$build_dir"/package/upswatch_*.deb | head -n 1)
echo "package.sh: built $deb"
if command -v lintian >/dev/null 2>&1; then
  # Root gets a warning of its own from lintian; it is not the package's.
  lintian --info "$deb" 2>&1 | grep -v '^running with root privileges' || true
  if lintian "$deb" 2>/dev/null | grep -q '^E:'; then
    echo "package.sh: lintian found errors in $deb (listed above)" >&2
    exit 1
  fi
else
  echo "package.sh: lintian is not installed; the package is not checked" >&2
fi
