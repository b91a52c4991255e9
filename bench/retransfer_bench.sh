#!/usr/bin/env bash
# How long a mass master change takes to drain: a real secondary named slaves ZONES zones (1,000
# by default) from one primary, the zones file then names the other primary for every zone, and
# the zones are asked to retransfer: one `rndc retransfer` per zone, one after the other, as the
# node did in include mode, and through the node's own command runner (bench/retransfer_send: the
# control channel, one connection for the batch). Each with BIND's default `serial-query-rate`
# and with `serial-query-rate 500;`; prints the seconds the requests took and the seconds until
# the secondary's log showed every transfer from the new primary complete.
#
# Needs root and a release build (build/release); everything runs on loopback inside private
# namespaces (tests/e2e/in_private_ns.sh):
#   sudo bash bench/retransfer_bench.sh            # ZONES=1000 by default
#   sudo ZONES=10000 RATES=default bash bench/retransfer_bench.sh
# RATES picks the cases (default, 500 or both); SENDERS the senders (rndc, node or both).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ ${1:-} != --inside ]]; then
  exec bash "$here/tests/e2e/in_private_ns.sh" bash "${BASH_SOURCE[0]}" --inside
fi

# shellcheck source=../tests/e2e/bind_harness.sh
source "$here/tests/e2e/bind_harness.sh"
zones_count=${ZONES:-1000}
zones=()
for ((i = 0; i < zones_count; i++)); do
  zones+=("z$i.bench")
done

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# Zones whose transfer from `master` the secondary's log reports as complete.
completed_from() {
  grep -c "from $1#53: Transfer completed" "$2" 2>/dev/null || true
}

# One zone block per zone, all with `master`.
zones_file_for() {
  local master=$1 dir=$2 z
  for z in "${zones[@]}"; do
    printf 'zone "%s" { type slave; file "%s/secondary/slaves/%s.db"; masters { %s; }; };\n' \
      "$z" "$dir" "$z" "$master"
  done
}

wait_for() {
  local master=$1 log=$2 limit=$3 start
  start=$(now)
  while (($(completed_from "$master" "$log") < zones_count)); do
    if (($(awk -v a="$start" -v b="$(now)" 'BEGIN { print (b - a > '"$limit"') }'))); then
      echo "  gave up after ${limit}s: $(completed_from "$master" "$log") of $zones_count done" >&2
      return 1
    fi
    sleep 0.2
  done
}

sender=${RETRANSFER_SEND:-$here/build/release/bench/retransfer_send}

run_case() {
  local label=$1 options=$2 how=$3
  local dir
  dir=$(mktemp -d /tmp/retransfer-XXXXXX)
  BH_SECONDARY_OPTIONS=$options bh_start "$dir" "${zones[@]}" >/dev/null
  local log=$dir/secondary/named.log

  # Every zone slaved from 127.0.0.2 first, as a node would have had them for a while.
  zones_file_for 127.0.0.2 "$dir" >"$BH_ZONES_FILE"
  rndc reconfig
  wait_for 127.0.0.2 "$log" 600

  # The master changes for every zone at once, then the node's retransfers.
  zones_file_for 127.0.0.3 "$dir" >"$BH_ZONES_FILE"
  rndc reconfig
  local start calls_done z
  start=$(now)
  if [[ $how == rndc ]]; then
    for z in "${zones[@]}"; do
      rndc retransfer "$z" >/dev/null
    done
  else
    printf '%s\n' "${zones[@]}" | "$sender" /usr/sbin/rndc
  fi
  calls_done=$(now)
  wait_for 127.0.0.3 "$log" 1200
  local all_done
  all_done=$(now)
  echo "$label, $how: $zones_count retransfers, requests $(elapsed "$start" "$calls_done") s," \
    "all transfers complete $(elapsed "$start" "$all_done") s"
  bh_stop "$dir"
  rm -rf "$dir"
}

echo "named: $(named -v)"
rates=${RATES:-both}
for how in ${SENDERS:-rndc node}; do
  if [[ $rates != 500 ]]; then
    run_case "default serial-query-rate" "" "$how"
  fi
  if [[ $rates != default ]]; then
    run_case "serial-query-rate 500" "serial-query-rate 500;" "$how"
  fi
done
