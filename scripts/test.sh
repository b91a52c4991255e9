#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: a Release build and an ASan+UBSan build, each
# under CTest, the end-to-end suite and the demo once, from a copy of the checkout under /tmp
# (Release), then the fuzz targets for a bounded total time. Run as root.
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

ctest --test-dir build/release -j"$jobs" -LE e2e --timeout 900
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j"$jobs" -LE e2e --timeout 900

# The end-to-end suite and the demo run from a copy of this checkout under /tmp, the directory the
# private namespaces replace with an empty one: the README's commands must work from a clone
# anywhere. The copy's build reuses the objects above through ccache, and the suite runs only
# there, so this costs a configure and a few links.
clone=$(mktemp -d /tmp/mhavennode-clone.XXXXXX)
trap 'rm -rf "$clone"' EXIT
tar -C . --exclude=./build --exclude='./build-*' -cf - . | tar -C "$clone" -xf -
(
  cd "$clone"
  export CCACHE_BASEDIR=$clone
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j"$jobs" --target mhavennode test_e2e
  ctest --test-dir build/release -j"$jobs" -L e2e --timeout 900
  if ! DEMO_SECONDS=1 bash scripts/demo.sh >demo.out 2>&1 </dev/null; then
    cat demo.out
    echo "test: the demo failed when run from $clone" >&2
    exit 1
  fi
)

bash scripts/fuzz.sh "${FUZZ_SECONDS:-90}"
