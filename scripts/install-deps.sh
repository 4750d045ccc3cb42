#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need.
# Skips apt-get when everything is already there.
set -euo pipefail
packages=(cmake ninja-build g++ clang lld libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev googletest libbenchmark-dev
          nut-server nut-client libupsclient-dev python3 procps
          libcli11-dev libsystemd-dev nats-server libnats-dev nftables iproute2
          libsqlite3-dev sqlite3 libmicrohttpd-dev prometheus python3-prometheus-client openssl
          curl util-linux)
# upsmqtt: the broker, its clients and library; the tests read JSON with nlohmann.
packages+=(mosquitto mosquitto-clients libmosquitto-dev nlohmann-json3-dev)
# The web page's tests drive headless Chromium.
packages+=(chromium)
packages+=(ccache)  # scripts/test.sh compiles through it
packages+=(zlib1g-dev gzip)  # /metrics in gzip; its tests read it back with gzip
packages+=(dpkg-dev help2man lintian systemd)  # scripts/package.sh and the package test (systemd-analyze)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
