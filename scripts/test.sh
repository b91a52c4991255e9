#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: a Release build and an ASan+UBSan build, each
# under CTest (the end-to-end suite runs once, in the Release build), then the fuzz targets for a
# bounded total time. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Let ccache share results between clones in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
export CTEST_OUTPUT_ON_FAILURE=1

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j"$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMHAVEN_SANITIZE=ON -DMHAVEN_BENCH=OFF
cmake --build build/asan -j"$jobs"

ctest --test-dir build/release -j"$jobs" --timeout 900
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j"$jobs" -LE e2e --timeout 900

bash scripts/fuzz.sh "${FUZZ_SECONDS:-90}"
