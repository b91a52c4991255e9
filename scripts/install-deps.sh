#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian packages only.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

pkgs=(
  build-essential g++ cmake ninja-build pkg-config git ccache
  clang-16 libclang-rt-16-dev
  libcurl4-openssl-dev libc-ares-dev nlohmann-json3-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  bind9 bind9-utils bind9-dnsutils
  iputils-ping procps iproute2 util-linux openssl ca-certificates
  systemd logrotate curl
  nodejs
  time python3
  # promtool validates the metrics file; lintian checks the Debian package; the package test
  # applies the unit's system call filter by hand through libseccomp's Python binding.
  prometheus lintian python3-seccomp
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The packaged BIND service is not wanted on a build or test machine: tests start their own
# named processes on loopback in private namespaces.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet named 2>/dev/null; then
  systemctl stop named || true
fi
