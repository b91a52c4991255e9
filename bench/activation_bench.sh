#!/usr/bin/env bash
# How fast one zone change reaches a secondary BIND holding N zones, and how long queries for
# the other zones wait meanwhile, for these ways of activating changes:
#   runtime  the daemon with bind_activation=runtime (addzone / delzone / modzone + retransfer)
#   include  the daemon with the zones file included by named.conf (checkconf + rndc reconfig)
#   hybrid   the daemon with bind_activation=hybrid (the zones file included as the base, changes
#            at run time, large batches into the base with one reconfig)
#   hybrid-added  the same daemon on a node that came from runtime mode: every zone in BIND's
#            added-zone database, the base empty (its recover phase loses them all)
#   catalog  no daemon: a catalog zone, primary on the secondary itself, changed with nsupdate
#   rndc     no daemon: runtime's zone commands (addzone, delzone, modzone + retransfer) by hand,
#            one rndc process each: BIND's part of a runtime change
#   status   no daemon: `rndc status` by hand, which BIND answers by counting its zones; how long
#            it takes and how long queries wait meanwhile
#   zonelist no daemon: BIND's zone list from its statistics channel (JSON and XML), and the
#            daemon's reader of it (ZONELIST_READER, a command, when set); how long a read
#            takes, how large the answer is and how long queries wait meanwhile
#   sweep    no daemon: one pass of the daemon's zone-by-zone read (`zonestatus` over the control
#            channel, build/release/bench/zonesweep_bench); how long it takes, each command's
#            cost and how long queries wait meanwhile (SWEEP_SPREAD, SWEEP_LIMIT: see the probe)
#   sweepwindows no daemon: the same sweep in windows alternating with windows without it, once
#            BIND has settled, so that other load on the machine falls on both alike (WINDOW,
#            ROUNDS, SWEEP_SPREAD, SETTLE_MAX, LOOK, DUMP: see the probe)
# For each model and size a fresh set-up on loopback: a primary on 127.0.0.2 and one on
# 127.0.0.3 (they serve only the zones that get transferred during the run), the secondary on
# 127.0.0.1 started from pre-seeded files (activation_seed.py), and for the daemon models the
# test controller and build/release/mhavennode. activation_probe.py makes REPS rounds of an
# insert, a delete and a master change and prints the figures.
#
# Needs root; everything runs inside private namespaces (tests/e2e/in_private_ns.sh):
#   sudo SIZES="10000 100000" MODELS="runtime include catalog" REPS=3 \
#     bash bench/activation_bench.sh [build-dir]
# Disk under $MHAVEN_BENCH_DIR (default /var/tmp): about 200 MB per 100,000 zones. Memory: the
# secondary needs about 1.0-1.3 GB per 100,000 zones. Also: KEEP=1 keeps each run's directory
# (logs, the daemon's execve trace); DAEMON_START_LIMIT (seconds, default 3600) bounds the wait
# for the daemon's first commit; PROBE_GIVE_UP (default 900) the wait for one change;
# PROBE_SETTLE (default 3.5) the pause between changes.
#
# PHASES (default "changes") picks what a daemon model measures after its set-up, in this order:
#   changes  the rounds of insert, delete and master change above
#   rebase   hybrid: `mhavennode --rebase` folds the zones added at run time into the base: how
#            long it takes and how long queries wait meanwhile
#   recover  BIND stopped, its added-zone database deleted, started again while the daemon runs:
#            seconds from BIND's start until it serves every zone the controller lists again
#   fill     the daemon stopped; BIND emptied (zones file, added-zone database, the daemon's
#            bookkeeping beside the zones file) and started; then the daemon started: seconds from
#            its start until BIND serves every zone the controller lists (a first synchronisation)
# Every zone's data stays on disk, so "served" counts BIND's "loaded serial" log lines, not
# transfers. FILL_LIMIT (seconds, default 3600) bounds the wait of recover and fill; past it the
# count reached is printed. For include and hybrid the set-up itself is BIND's cold start of the
# same zones from an included file, printed as "cold start".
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

sizes=${SIZES:-10000 100000}
models=${MODELS:-runtime include catalog}
reps=${REPS:-3}
base=${MHAVEN_BENCH_DIR:-/var/tmp}
token=bench-token

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
rss_mb() { awk '/VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "?"; }

# The zones that get transferred during a run; the primaries serve nothing else.
action_zones() {
  local r
  for ((r = 0; r < reps; r++)); do
    echo "ins$r.bench" "mv$r.bench"
  done
}

write_secondary_conf() {
  local dir=$1 model=$2 zones=$3
  {
    echo "options {"
    bh_common_options "$dir/secondary" "$BH_SECONDARY"
    echo "  allow-transfer { none; };"
    echo "  transfer-source $BH_SECONDARY;"
    echo "  transfers-in 50;"
    echo "  masterfile-format text;"
    echo "  allow-new-zones yes;"
    # The added-zone database is an LMDB map of 32 MB by default: about 200,000 zones. Beyond
    # that BIND cannot take the .nzf it finds at start-up (nor further addzones).
    if ((zones > 200000)); then
      echo "  lmdb-mapsize 4G;"
    fi
    if [[ $model == catalog ]]; then
      echo "  catalog-zones { zone \"catalog.bench\" default-primaries { 127.0.0.2; }"
      echo "    zone-directory \"$dir/secondary/cz\" min-update-interval 0; };"
    fi
    echo "};"
    echo "include \"/etc/bind/rndc.key\";"
    echo "controls { inet $BH_SECONDARY port 953 allow { $BH_SECONDARY; } keys { \"rndc-key\"; }; };"
    bh_logging "$dir/secondary"
    if [[ $model == catalog ]]; then
      echo "zone \"catalog.bench\" { type primary; file \"$dir/secondary/catalog.db\";"
      echo "  allow-update { 127.0.0.1; }; };"
    fi
    if [[ $model == include || $model == hybrid* || $model == zonelist || $model == sweep* ]]; then
      echo "include \"$BH_ZONES_FILE\";"
    fi
    if [[ $model == zonelist ]]; then
      echo "statistics-channels { inet 127.0.0.1 port 8053 allow { 127.0.0.1; }; };"
    fi
  } >"$dir/etc-bind/named.conf"
  tsig-keygen -a hmac-sha256 rndc-key >"$dir/etc-bind/rndc.key"
  chmod 0640 "$dir/etc-bind/rndc.key"
}

# Waits until the secondary has loaded every zone it was started with.
wait_loaded() {
  local log=$1 model=$2 zones=$3 i
  for ((i = 0; i < 72000; i++)); do
    if grep -q "all zones loaded" "$log" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  # Catalog members are added after the catalog zone loaded, then load on their own, in no
  # particular order: every member's load is counted, every 2 s (the log has a line per zone).
  if [[ $model == catalog ]]; then
    for ((i = 0; i < 3600; i++)); do
      (($(grep -c 'zoneload: zone z[0-9]*\.bench/IN: loaded serial' "$log") >= zones)) && break
      sleep 2
    done
  fi
  [[ -n $(bh_dig 127.0.0.1 SOA "z$((zones - 1)).bench") ]]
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

launch_daemon() {
  local dir=$1 model=$2
  rm -f /etc/mhavennode.conf /var/log/mhavennode.log
  {
    echo "controller_url=127.0.0.1:$ctl_port"
    echo "token=$token"
    echo "interval=1"
    echo "zone_file=$BH_ZONES_FILE"
    echo "zone_template=$(bh_template "$dir")"
    echo "rndc_path=/usr/sbin/rndc"
    echo "bind_activation=${model%-added}"
  } >/etc/mhavennode.conf
  chmod 0600 /etc/mhavennode.conf
  : >/var/log/mhavennode.log
  # execve only, filtered in the kernel: the trace shows when each helper (named-checkconf,
  # rndc, named-nzd2nzf) ran, at almost no cost to the daemon.
  INVOCATION_ID=bench strace -f --seccomp-bpf -e trace=execve -e signal=none -ttt \
    -o "$dir/daemon.trace" "$daemon" -c /etc/mhavennode.conf >"$dir/daemon.out" 2>&1 &
  echo $! >"$dir/daemon.pid"
}

start_daemon() {
  local dir=$1 model=$2
  launch_daemon "$dir" "$model"
  local i
  for ((i = 0; i < ${DAEMON_START_LIMIT:-3600} * 20; i++)); do
    grep -q "\[write\] wrote" /var/log/mhavennode.log && break
    kill -0 "$(<"$dir/daemon.pid")" 2>/dev/null || { cat "$dir/daemon.out" /var/log/mhavennode.log >&2; return 1; }
    sleep 0.05
  done
  if ! grep -q "\[write\] wrote" /var/log/mhavennode.log; then
    echo "  no first commit within ${DAEMON_START_LIMIT:-3600} s:" >&2
    grep -v '\[conflict\]' /var/log/mhavennode.log | tail -5 >&2
    return 1
  fi
  # The first tick comes a second after the start-up commit.
  sleep 3
}

stop_daemon() {
  local dir=$1
  [[ -f $dir/daemon.pid ]] || return 0
  # The daemon runs under strace: stop the daemon itself, strace follows it out.
  pkill -TERM -P "$(<"$dir/daemon.pid")" 2>/dev/null || true
  wait "$(<"$dir/daemon.pid")" 2>/dev/null || true
  rm -f "$dir/daemon.pid"
}

# BIND's log time (print-time: dd-Mon-yyyy hh:mm:ss.mmm) of a line, as seconds since the epoch.
log_epoch() {
  local d t
  read -r d t _
  date -d "${d//-/ } $t" +%s.%N
}

# Waits until BIND's log, from byte OFFSET on, holds COUNT "loaded serial" lines of bench zones
# (every zone's data is on disk, so a zone BIND takes is loaded, not transferred), polling every
# second, at most FILL_LIMIT seconds; prints the log time of the COUNT-th such line, or nothing.
wait_loaded_since() {
  local log=$1 offset=$2 count=$3 i n
  for ((i = 0; i < ${FILL_LIMIT:-3600}; i++)); do
    n=$(tail -c +"$((offset + 1))" "$log" | grep -c 'zone [^ /]*\.bench/IN: loaded serial' || true)
    if ((n >= count)); then
      tail -c +"$((offset + 1))" "$log" | grep -m "$count" 'zone [^ /]*\.bench/IN: loaded serial' |
        tail -1 | log_epoch
      return 0
    fi
    sleep 1
  done
  echo "  not every zone served within ${FILL_LIMIT:-3600} s: $n of $count" >&2
  return 1
}

# The zones the controller lists: the seeded ones (N and a zone to move per round), with or
# without the changes (an insert and a delete per round).
controller_zones() {
  local zones=$1
  echo $((zones + reps))
}

# BIND restarted with its added-zone database deleted, the daemon running: from BIND's start to
# every zone served again.
phase_recover() {
  local dir=$1 model=$2 zones=$3 log=$dir/secondary/named.log offset t done
  bh_stop_one "$dir/secondary/named.pid"
  rm -f "$dir/secondary/_default.nzd" "$dir/secondary/_default.nzd-lock"
  offset=$(stat -c %s "$log")
  t=$(now)
  bh_start_named /etc/bind/named.conf "$log" || return 1
  if done=$(wait_loaded_since "$log" "$offset" "$(controller_zones "$zones")"); then
    echo "  recover: BIND restarted without its added-zone database serves every zone again" \
      "after $(awk -v a="$t" -v b="$done" 'BEGIN { printf "%.1f", b - a }') s;" \
      "$(rss_mb "$(<"$dir/secondary/named.pid")") MB resident; load $(loadavg)"
  else
    echo "  recover: not done"
  fi
  grep -E '\[(hybrid|runtime)\].*(restart|applied to BIND|loaded into BIND)' /var/log/mhavennode.log | tail -3 |
    sed 's/^/  daemon: /' || true
}

# The daemon stopped, BIND emptied and started, the daemon started: from the daemon's start to
# every zone the controller lists served.
phase_fill() {
  local dir=$1 model=$2 zones=$3 log=$dir/secondary/named.log offset t done
  stop_daemon "$dir"
  bh_stop_one "$dir/secondary/named.pid"
  rm -f "$dir/secondary/_default.nzd" "$dir/secondary/_default.nzd-lock" "$dir/secondary/_default.nzf"
  : >"$BH_ZONES_FILE"
  # The daemon's bookkeeping beside the zones file (runtime's ledger, and the like).
  rm -f "$(dirname "$BH_ZONES_FILE")/.$(basename "$BH_ZONES_FILE")".*
  bh_start_named /etc/bind/named.conf "$log" || return 1
  bh_wait_serving "$BH_SECONDARY" . || return 1
  offset=$(stat -c %s "$log")
  t=$(now)
  launch_daemon "$dir" "$model"
  if done=$(wait_loaded_since "$log" "$offset" "$(controller_zones "$zones")"); then
    echo "  fill: empty BIND to every zone served after" \
      "$(awk -v a="$t" -v b="$done" 'BEGIN { printf "%.1f", b - a }') s from the daemon's start;" \
      "$(rss_mb "$(<"$dir/secondary/named.pid")") MB resident; load $(loadavg)"
  else
    echo "  fill: not done"
  fi
  grep -E '\[(hybrid|runtime|write)\].*(applied to BIND|wrote|loaded into BIND)' /var/log/mhavennode.log |
    grep -v '\[conflict\]' | head -3 | sed 's/^/  daemon: /' || true
}

stop_all() {
  local dir=$1 f
  stop_daemon "$dir"
  for f in controller; do
    if [[ -f $dir/$f.pid ]]; then
      kill -TERM "$(<"$dir/$f.pid")" 2>/dev/null || true
      wait "$(<"$dir/$f.pid")" 2>/dev/null || true
    fi
  done
  bh_stop "$dir"
  bh_stop_one "$dir/primary2/named.pid"
  bh_stop_one "$dir/primary3/named.pid"
  mountpoint -q /etc/bind && umount /etc/bind || true
}

run_one() {
  local model=$1 zones=$2
  local dir t
  dir=$(mktemp -d "$base/mhaven-activation-XXXXXX")
  echo "== $model, $zones zones, $reps rounds; load $(loadavg) at $(date -u +%H:%M:%S) UTC"
  t=$(now)
  local ip
  for ip in "${BH_PRIMARIES[@]}"; do
    # named listens only on addresses an interface carries.
    ip addr add "$ip/32" dev lo 2>/dev/null || true
  done
  # shellcheck disable=SC2046
  bh_write_primary "$dir/primary2" 127.0.0.2 $(action_zones)
  # shellcheck disable=SC2046
  bh_write_primary "$dir/primary3" 127.0.0.3 $(action_zones)
  python3 "$here/bench/activation_seed.py" "$model" "$zones" "$reps" "$dir"
  write_secondary_conf "$dir" "$model" "$zones"
  mount --bind "$dir/etc-bind" /etc/bind
  bh_start_named "$dir/primary2/named.conf" "$dir/primary2/named.log"
  bh_start_named "$dir/primary3/named.conf" "$dir/primary3/named.log"
  echo "  seeded in $(since "$t") s"
  t=$(now)
  bh_start_named /etc/bind/named.conf "$dir/secondary/named.log"
  if ! wait_loaded "$dir/secondary/named.log" "$model" "$zones"; then
    echo "  the secondary did not load its zones" >&2
    grep -iE 'nzf|nzd|mdb|error|fail' "$dir/secondary/named.log" | head -10 >&2 || true
    tail -5 "$dir/secondary/named.log" >&2
    stop_all "$dir"
    return 1
  fi
  local named_pid
  named_pid=$(<"$dir/secondary/named.pid")
  local what="secondary serving all zones"
  [[ $model == include || $model == hybrid ]] && what="cold start (zones from an included file): secondary serving all zones"
  echo "  $what after $(since "$t") s, $(rss_mb "$named_pid") MB resident"
  if [[ $model == hybrid-added ]]; then
    echo "  (BIND's start took its added-zone database from the .nzf, not a cold start)"
  fi
  if [[ $model == catalog ]]; then
    ZONES=$zones python3 "$here/bench/activation_probe.py" catalog "$reps" "$dir/secondary/named.log"
  elif [[ $model == status ]]; then
    ZONES=$zones python3 "$here/bench/activation_probe.py" status "$reps"
  elif [[ $model == zonelist ]]; then
    ZONES=$zones python3 "$here/bench/activation_probe.py" zonelist "$reps"
  elif [[ $model == sweepwindows ]]; then
    ZONES=$zones NAMED_PID=$named_pid python3 "$here/bench/activation_probe.py" sweepwindows "$reps" \
      "$build/bench/zonesweep_bench"
  elif [[ $model == sweep ]]; then
    ZONES=$zones python3 "$here/bench/activation_probe.py" sweep "$reps" "$build/bench/zonesweep_bench"
  elif [[ $model == rndc ]]; then
    ZONES=$zones python3 "$here/bench/activation_probe.py" rndc "$reps" "$dir/secondary/slaves"
  else
    t=$(now)
    start_controller "$dir"
    if ! start_daemon "$dir" "$model"; then
      stop_all "$dir"
      return 1
    fi
    echo "  daemon committed its first zones file after $(since "$t") s" \
      "($(grep -c 'addzone' "$dir/daemon.trace" || true) addzone at start-up)"
    local phases=" ${PHASES:-changes} "
    if [[ $phases == *" changes "* ]]; then
      ZONES=$zones python3 "$here/bench/activation_probe.py" daemon "$reps" /var/log/mhavennode.log \
        "$ctl_port" "$dir/cert.pem" "$token" "$dir/daemon.trace" || echo "  the probe failed"
    fi
    grep -F '[alert]' /var/log/mhavennode.log | head -5 | sed 's/^/  daemon: /' || true
    if [[ $phases == *" rebase "* && $model == hybrid ]]; then
      ZONES=$zones python3 "$here/bench/activation_probe.py" command rebase \
        "$daemon" --rebase -c /etc/mhavennode.conf || echo "  rebase failed"
      grep -F '[hybrid]' /var/log/mhavennode.log | grep -i rebase | tail -3 | sed 's/^/  daemon: /' || true
    fi
    if [[ $phases == *" recover "* ]]; then
      phase_recover "$dir" "$model" "$zones" || echo "  recover failed"
      named_pid=$(<"$dir/secondary/named.pid")
    fi
    if [[ $phases == *" fill "* ]]; then
      cp /var/log/mhavennode.log "$dir/daemon-before-fill.log"
      phase_fill "$dir" "$model" "$zones" || echo "  fill failed"
      named_pid=$(<"$dir/secondary/named.pid")
    fi
    cp /var/log/mhavennode.log "$dir/daemon.log"
  fi
  echo "  secondary $(rss_mb "$named_pid") MB resident at the end; load $(loadavg) at $(date -u +%H:%M:%S) UTC"
  stop_all "$dir"
  if [[ -n ${KEEP:-} ]]; then
    echo "  kept $dir"
  else
    rm -rf "$dir"
  fi
}

echo "named: $(named -v); $(nproc) CPUs; $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo)"
for zones in $sizes; do
  for model in $models; do
    run_one "$model" "$zones" || echo "  $model at $zones zones failed"
  done
done
