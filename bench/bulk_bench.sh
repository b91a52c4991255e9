#!/usr/bin/env bash
# The first synchronisation of a node in runtime activation: the daemon starts against a
# secondary BIND that holds none of its N zones and adds them all, by each transport for the
# zone commands:
#   channel  rndc_path=/usr/sbin/rndc: the daemon speaks BIND's control channel itself, the
#            whole batch over one connection
#   rndc     rndc_path=a link to /usr/sbin/rndc: one rndc process per command
#   rndc4    no daemon: the same addzone commands as rndc processes, 4 in flight at once
#            (bench/bulk_rndc.py), BIND's part alone with process start-up overlapped
# Every zone's data is already on disk (bench/activation_seed.py, hard links to one file) and no
# primary runs, so BIND loads each added zone from its file: what is measured is the daemon's
# work and the commands, not transfers. Figures printed for each run:
#   first commit  daemon start to its "[runtime] applied to BIND" line (polled every 50 ms)
#   commands      BIND's log time of the first zone command received to that of the last
#   per zone      commands / N
#
# Needs root; runs inside private namespaces (tests/e2e/in_private_ns.sh):
#   sudo SIZES="10000 100000" TRANSPORTS="channel rndc" bash bench/bulk_bench.sh [build-dir]
# Disk under $MHAVEN_BENCH_DIR (default /var/tmp): about 200 MB per 100,000 zones. KEEP=1 keeps
# each run's directory; DAEMON_START_LIMIT (seconds, default 3600) bounds the wait.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ ${1:-} != --inside ]]; then
  exec bash "$here/tests/e2e/in_private_ns.sh" bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift
build=$(realpath "${1:-$here/build/release}")
daemon=$build/mhavennode
[[ -x $daemon ]] || { echo "no daemon at $daemon: build the Release target mhavennode" >&2; exit 1; }

# shellcheck source=../tests/e2e/bind_harness.sh
source "$here/tests/e2e/bind_harness.sh"
bh_require_private_ns

sizes=${SIZES:-10000}
transports=${TRANSPORTS:-channel rndc}
base=${MHAVEN_BENCH_DIR:-/var/tmp}
token=bench-token

now() { date +%s.%N; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
rss_mb() { awk '/VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "?"; }

write_secondary_conf() {
  local dir=$1 zones=$2
  {
    echo "options {"
    bh_common_options "$dir/secondary" "$BH_SECONDARY"
    echo "  allow-transfer { none; };"
    echo "  masterfile-format text;"
    echo "  allow-new-zones yes;"
    # The added-zone database is an LMDB map of 32 MB by default: about 200,000 zones.
    if ((zones > 200000)); then
      echo "  lmdb-mapsize 4G;"
    fi
    echo "};"
    echo "include \"/etc/bind/rndc.key\";"
    echo "controls { inet $BH_SECONDARY port 953 allow { $BH_SECONDARY; } keys { \"rndc-key\"; }; };"
    bh_logging "$dir/secondary"
  } >"$dir/etc-bind/named.conf"
  tsig-keygen -a hmac-sha256 rndc-key >"$dir/etc-bind/rndc.key"
  chmod 0640 "$dir/etc-bind/rndc.key"
}

start_controller() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=mhaven bench controller" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  node "$here/tests/support/controller/server.js" --cert "$dir/cert.pem" --key "$dir/key.pem" \
    --token "$token" --host 127.0.0.1 >"$dir/controller.out" 2>&1 &
  echo $! >"$dir/controller.pid"
  local i
  for ((i = 0; i < 400; i++)); do
    [[ -s $dir/controller.out ]] && break
    sleep 0.05
  done
  ctl_port=$(python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["port"])' \
    <"$dir/controller.out")
  bash "$here/tests/e2e/trust_cert.sh" "$dir/cert.pem"
  curl -sS --fail --cacert "$dir/cert.pem" -H 'content-type: application/json' \
    --data-binary "@$dir/state.json" "https://127.0.0.1:$ctl_port/_admin/state" >/dev/null
}

stop_all() {
  local dir=$1 f
  for f in daemon controller; do
    if [[ -f $dir/$f.pid ]]; then
      kill -TERM "$(<"$dir/$f.pid")" 2>/dev/null || true
      wait "$(<"$dir/$f.pid")" 2>/dev/null || true
    fi
  done
  bh_stop "$dir"
}

# BIND's log time (print-time: dd-Mon-yyyy hh:mm:ss.mmm) of a line, as seconds of the day.
log_seconds() {
  awk '{ split($2, t, ":"); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3] }'
}

# The zone commands as BIND saw them, and whether it serves the last zone.
report_bind() {
  local dir=$1 zones=$2 first last
  first=$(grep -m1 "received control channel command 'addzone" "$dir/secondary/named.log" | log_seconds)
  last=$(grep "received control channel command 'addzone" "$dir/secondary/named.log" | tail -1 | log_seconds)
  awk -v f="$first" -v l="$last" -v n="$zones" 'BEGIN {
    printf "  commands %.1f s, %.2f ms per zone\n", l - f, (l - f) * 1000 / n }'
  echo "  BIND holds z$((zones - 1)).bench: $(bh_dig 127.0.0.1 SOA "z$((zones - 1)).bench" | cut -c1-40)"
  echo "  secondary $(rss_mb "$(<"$dir/secondary/named.pid")") MB resident; load $(loadavg) at $(date -u +%H:%M:%S) UTC"
}

run_one() {
  local transport=$1 zones=$2
  local dir t0 t1 rndc=/usr/sbin/rndc
  dir=$(mktemp -d "$base/mhaven-bulk-XXXXXX")
  echo "== $transport, $zones zones; load $(loadavg) at $(date -u +%H:%M:%S) UTC"
  python3 "$here/bench/activation_seed.py" include "$zones" 0 "$dir"
  # A first synchronisation: no record of earlier zones.
  rm -f "$dir/etc-bind/mhaven-zones.conf"
  write_secondary_conf "$dir" "$zones"
  mount --bind "$dir/etc-bind" /etc/bind
  bh_start_named /etc/bind/named.conf "$dir/secondary/named.log"
  bh_wait_serving "$BH_SECONDARY" . || { stop_all "$dir"; return 1; }
  if [[ $transport == rndc4 ]]; then
    python3 "$here/bench/bulk_rndc.py" 4 "$zones" "$dir"
    report_bind "$dir" "$zones"
    stop_all "$dir"
    rm -rf "$dir"
    return 0
  fi
  start_controller "$dir"
  if [[ $transport == rndc ]]; then
    # Any rndc_path other than the packaged one is run as it is, once per command.
    rndc=$dir/rndc
    ln -s /usr/sbin/rndc "$rndc"
  fi
  rm -f /etc/mhavennode.conf /var/log/mhavennode.log
  {
    echo "controller_url=127.0.0.1:$ctl_port"
    echo "token=$token"
    echo "interval=1"
    echo "zone_file=$BH_ZONES_FILE"
    echo "zone_template=$(bh_template "$dir")"
    echo "rndc_path=$rndc"
    echo "bind_activation=runtime"
  } >/etc/mhavennode.conf
  chmod 0600 /etc/mhavennode.conf
  : >/var/log/mhavennode.log
  t0=$(now)
  INVOCATION_ID=bench "$daemon" -c /etc/mhavennode.conf >"$dir/daemon.out" 2>&1 &
  echo $! >"$dir/daemon.pid"
  local i ok=
  for ((i = 0; i < ${DAEMON_START_LIMIT:-3600} * 20; i++)); do
    if grep -q "\[runtime\] applied to BIND" /var/log/mhavennode.log; then
      ok=1
      break
    fi
    kill -0 "$(<"$dir/daemon.pid")" 2>/dev/null || break
    sleep 0.05
  done
  t1=$(now)
  if [[ -z $ok ]]; then
    echo "  no first commit:" >&2
    grep -v '\[conflict\]' /var/log/mhavennode.log | tail -5 >&2
    stop_all "$dir"
    return 1
  fi
  grep -E '\[runtime\] (commands go|rndc_path is|applied to BIND)' /var/log/mhavennode.log |
    sed 's/^/  daemon: /'
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "  first commit %.1f s\n", b - a }'
  report_bind "$dir" "$zones"
  cp /var/log/mhavennode.log "$dir/daemon.log"
  stop_all "$dir"
  if [[ -n ${KEEP:-} ]]; then
    echo "  kept $dir"
  else
    rm -rf "$dir"
  fi
}

echo "named: $(named -v); $(nproc) CPUs"
for zones in $sizes; do
  for transport in $transports; do
    run_one "$transport" "$zones" || echo "  $transport at $zones zones failed"
  done
done
