#!/usr/bin/env bash
# Sets up and runs the local demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target mhavennode
echo "demo: the local controller and BIND set-up is not built yet; the daemon binary is:"
build/release/mhavennode
