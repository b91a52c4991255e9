#!/usr/bin/env bash
# Builds the Debian package build/package/mhavennode_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DMHAVEN_TESTS=OFF -DMHAVEN_BENCH=OFF >/dev/null
cmake --build build/package --target mhavennode
rm -f build/package/*.deb
(cd build/package && cpack -G DEB)
ls build/package/*.deb
