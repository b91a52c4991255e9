#!/usr/bin/env bash
# Measures the node engine at operator scale beside three references on the same bytes, and
# prints every figure. Run from the repository root after a Release build:
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build --target node_bench
#   bash bench/run_node_bench.sh [build-dir]
# Heavy: about a minute of two cores and 1 GiB of disk under $MHAVEN_BENCH_DIR (default /var/tmp).
set -euo pipefail
build=${1:-build}
bench="$build/bench/node_bench"
base=${MHAVEN_BENCH_DIR:-/var/tmp}
work=$(mktemp -d "$base/mhaven-ref-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== engine benchmarks"
"$bench" --benchmark_filter='BM_(UniqueSetRebuild|UniqueSetOneChange|WriteZones|Commit|CommitUnchanged|ApplyChanges)/' --benchmark_repetitions="${REPS:-3}" \
  --benchmark_report_aggregates_only=true
echo "== resident memory of a loaded node (alone in its process)"
/usr/bin/time -v "$bench" --benchmark_filter='BM_NodeMemory' 2> "$work/time.txt"
grep -E 'Maximum resident' "$work/time.txt"

echo "== references on the 1M-zone file"
"$bench" --dump "$work"
ls -l "$work/zones.conf"
echo "-- dd conv=fsync (disk floor), 3 runs, seconds"
for _ in 1 2 3; do
  sync
  /usr/bin/time -f '%e s' dd if="$work/zones.conf" of="$work/dd.out" bs=4M conv=fsync status=none
done
echo "-- reference script render+write, 3 runs, milliseconds"
for _ in 1 2 3; do
  python3 bench/reference_render.py "$work/template.txt" "$work/zones.list" "$work/ref.conf"
done
cmp "$work/zones.conf" "$work/ref.conf" && echo "reference output is byte-identical to the node's"
echo "-- named-checkconf on the same file"
if command -v named-checkconf >/dev/null; then
  /usr/bin/time -v named-checkconf "$work/zones.conf" 2> "$work/ncc.txt" || true
  grep -E 'Elapsed|Maximum resident|Exit status' "$work/ncc.txt"
  echo "== a 1M-zone node committing one changed zone, checked by named-checkconf"
  rm -f "$work/ref.conf" "$work/dd.out"
  /usr/bin/time -v "$bench" --commit-checked "$work" 2> "$work/commit-time.txt" || true
  grep -E 'Maximum resident' "$work/commit-time.txt"
  grep -E '\[write\]|\[writer\]|named-checkconf' "$work/commit.log" | tail -3
fi
