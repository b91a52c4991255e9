#!/usr/bin/env bash
# Builds every fuzz target in fuzz/ with libFuzzer, AddressSanitizer and UBSan, and runs them from
# their seed corpora within a total budget of the given number of seconds (default 90), shared
# evenly, so a new target never lengthens the run. Fails on any crash.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-90}

shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets"
  exit 0
fi
seconds=$((budget / ${#targets[@]}))
((seconds > 0)) || seconds=1

cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/fuzz -j"$(nproc)"

failed=0
passed=0
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus=fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! build/fuzz/"$name" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 \
       -artifact_prefix="build/fuzz/$name-" "$work" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 60 "build/fuzz/$name.log"; failed=$((failed + 1))
  else
    grep -E '^Done|DONE' "build/fuzz/$name.log" | tail -n 1 || true
    passed=$((passed + 1))
  fi
  rm -rf "$work"
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
