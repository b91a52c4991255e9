#!/usr/bin/env bash
# A local BIND set-up for the end-to-end tests and the demo: two primaries that serve the same
# zones with data that tells them apart, and one secondary that slaves whatever the zones include
# file declares and has an rndc control channel.
#
#   primary 2   127.0.0.2:53   SOA serial 2, TXT "primary 127.0.0.2"
#   primary 3   127.0.0.3:53   SOA serial 3, TXT "primary 127.0.0.3"
#   secondary   127.0.0.1:53   rndc on 127.0.0.1:953, loads /etc/bind/named.conf
#
# Everything lives under one directory. The secondary's configuration directory is mounted over
# /etc/bind, so the daemon under test finds BIND where a Debian host keeps it: named.conf
# including the zones file, rndc.key for the plain `rndc`, and `named-checkconf` with no argument
# checks the secondary's configuration. That mount, the extra loopback addresses and port 53 are
# why this only runs inside the namespaces of in_private_ns.sh.
#
# Used as a library (source it) or as a command:
#   bash bind_harness.sh start DIR [ZONE...]   generate and start; default zones a.test ... e.test
#   bash bind_harness.sh stop DIR              stop the three servers
#   bash bind_harness.sh restart-secondary DIR stop and start the secondary from its files
#   bash bind_harness.sh dig SERVER TYPE NAME  short answer of one query
#
# The daemon's configuration uses:
#   zone_file=/etc/bind/mhaven-zones.conf
#   zone_template=$(bh_template DIR)
# BH_SECONDARY_OPTIONS, when set, is added to the secondary's options block.
# The primaries allow transfers to 127.0.0.1 only; their SOA refresh is one day, so a secondary
# only moves to another master's data when it is told to retransfer.

BH_PRIMARIES=(127.0.0.2 127.0.0.3)
BH_SECONDARY=127.0.0.1
BH_DEFAULT_ZONES=(a.test b.test c.test d.test e.test)
BH_ZONES_FILE=/etc/bind/mhaven-zones.conf

bh_die() {
  echo "bind_harness: $*" >&2
  return 1
}

bh_require_private_ns() {
  if [[ -z ${MHAVEN_PRIVATE_NS:-} || $(readlink /proc/self/ns/mnt) != "$MHAVEN_PRIVATE_NS" ]]; then
    bh_die "refusing to run outside the private namespaces of in_private_ns.sh"
  fi
}

# The one-zone template the daemon renders for this secondary.
bh_template() {
  local dir=$1
  printf 'zone "[%%DOMAIN_NAME%%]" {\\n  type slave;\\n  file "%s/secondary/slaves/[%%DOMAIN_NAME%%].db";\\n  masters { [%%SERVER_IP%%]; };\\n};\\n' "$dir"
}

bh_common_options() {
  local dir=$1 listen=$2
  cat <<EOF
  directory "$dir";
  pid-file "$dir/named.pid";
  session-keyfile "$dir/session.key";
  managed-keys-directory "$dir";
  dump-file "$dir/named_dump.db";
  statistics-file "$dir/named.stats";
  listen-on port 53 { $listen; };
  listen-on-v6 { none; };
  recursion no;
  dnssec-validation no;
  notify no;
  allow-query { any; };
EOF
}

bh_logging() {
  local dir=$1
  cat <<EOF
logging {
  channel main { file "$dir/named.log"; severity info; print-time yes; print-category yes; };
  category default { main; };
  category lame-servers { null; };
};
EOF
}

bh_write_primary() {
  local dir=$1 ip=$2
  shift 2
  local serial=${ip##*.}
  mkdir -p "$dir"
  {
    echo "options {"
    bh_common_options "$dir" "$ip"
    echo "  allow-transfer { $BH_SECONDARY; };"
    echo "};"
    # No control channel: without this statement named would open one on 127.0.0.1:953, the
    # secondary's.
    echo "controls { };"
    bh_logging "$dir"
    local zone
    for zone in "$@"; do
      echo "zone \"$zone\" { type primary; file \"$dir/$zone.db\"; };"
    done
  } >"$dir/named.conf"
  local zone
  for zone in "$@"; do
    cat >"$dir/$zone.db" <<EOF
\$TTL 300
@    IN SOA ns.$zone. hostmaster.$zone. ( $serial 86400 3600 1209600 300 )
@    IN NS  ns.$zone.
ns   IN A   $ip
@    IN TXT "primary $ip"
www  IN A   192.0.2.$serial
EOF
  done
}

bh_write_secondary() {
  local dir=$1
  mkdir -p "$dir/secondary/slaves" "$dir/etc-bind"
  tsig-keygen -a hmac-sha256 rndc-key >"$dir/etc-bind/rndc.key"
  chmod 0640 "$dir/etc-bind/rndc.key"
  : >"$dir/etc-bind/mhaven-zones.conf"
  # The operator's own zones, empty until a test writes some, as on a Debian host.
  : >"$dir/etc-bind/named.conf.local"
  {
    echo "options {"
    bh_common_options "$dir/secondary" "$BH_SECONDARY"
    echo "  allow-transfer { none; };"
    echo "  transfer-source $BH_SECONDARY;"
    # Lets a test add zones at run time the way an operator can with rndc addzone, and the
    # daemon's runtime activation use rndc addzone; no effect on included zones.
    echo "  allow-new-zones yes;"
    # Extra options for the secondary, for a benchmark that varies one of them.
    if [[ -n ${BH_SECONDARY_OPTIONS:-} ]]; then
      echo "  $BH_SECONDARY_OPTIONS"
    fi
    echo "};"
    echo "include \"/etc/bind/rndc.key\";"
    echo "controls { inet $BH_SECONDARY port 953 allow { $BH_SECONDARY; } keys { \"rndc-key\"; }; };"
    bh_logging "$dir/secondary"
    echo "include \"/etc/bind/named.conf.local\";"
    echo "include \"$BH_ZONES_FILE\";"
  } >"$dir/etc-bind/named.conf"
}

# Starts one named in the background; named itself only returns once it serves or has failed.
bh_start_named() {
  local conf=$1 log=$2
  # One worker unless BH_NAMED_THREADS says otherwise (a benchmark of BIND as it runs by
  # default, one worker per core).
  if ! named -4 -n "${BH_NAMED_THREADS:-1}" -c "$conf" 2>>"$log.stderr"; then
    cat "$log.stderr" "$log" 2>/dev/null >&2 || true
    bh_die "named -c $conf failed to start"
    return 1
  fi
}

# Waits until SERVER answers an SOA query for ZONE (any answer, NXDOMAIN and REFUSED included).
bh_wait_serving() {
  local server=$1 zone=$2 tries=${3:-100}
  local i
  for ((i = 0; i < tries; i++)); do
    if dig @"$server" +time=1 +tries=1 +norec "$zone" SOA >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  bh_die "$server did not answer within $((tries / 20))s"
}

bh_start() {
  local dir=$1
  shift
  local zones=("$@")
  ((${#zones[@]})) || zones=("${BH_DEFAULT_ZONES[@]}")
  bh_require_private_ns || return 1
  dir=$(realpath "$dir")

  local ip
  for ip in "${BH_PRIMARIES[@]}"; do
    # named listens only on addresses that an interface carries; 127.0.0.0/8 routes to loopback
    # but only 127.0.0.1 is configured on it.
    ip addr add "$ip/32" dev lo 2>/dev/null || ip -br addr show dev lo | grep -qF "$ip" || return 1
  done

  for ip in "${BH_PRIMARIES[@]}"; do
    bh_write_primary "$dir/primary${ip##*.}" "$ip" "${zones[@]}"
  done
  bh_write_secondary "$dir"
  mount --bind "$dir/etc-bind" /etc/bind

  for ip in "${BH_PRIMARIES[@]}"; do
    bh_start_named "$dir/primary${ip##*.}/named.conf" "$dir/primary${ip##*.}/named.log" || return 1
  done
  bh_start_named /etc/bind/named.conf "$dir/secondary/named.log" || return 1
  for ip in "${BH_PRIMARIES[@]}"; do
    bh_wait_serving "$ip" "${zones[0]}" || return 1
  done
  bh_wait_serving "$BH_SECONDARY" "${zones[0]}" || return 1
}

bh_stop_one() {
  local pidfile=$1
  [[ -f $pidfile ]] || return 0
  local pid
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < 100; i++)); do
    # A stopped named removes its pid file; a zombie no namespace init has reaped yet counts
    # as stopped too.
    [[ -f $pidfile ]] || return 0
    [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) =~ ^(Z|)$ ]] && return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

bh_stop() {
  local dir
  dir=$(realpath "$1")
  bh_stop_one "$dir/secondary/named.pid"
  local ip
  for ip in "${BH_PRIMARIES[@]}"; do
    bh_stop_one "$dir/primary${ip##*.}/named.pid"
  done
  if mountpoint -q /etc/bind && [[ -n ${MHAVEN_PRIVATE_NS:-} ]]; then
    umount /etc/bind 2>/dev/null || true
  fi
}

# Puts the include line of the zones file into the secondary's named.conf (on) or takes it out
# (off); BIND only sees the change at its next reconfig or start.
bh_include() {
  local dir=$1 state=$2
  dir=$(realpath "$dir")
  local conf=$dir/etc-bind/named.conf
  grep -vF "include \"$BH_ZONES_FILE\";" "$conf" >"$conf.new"
  [[ $state == on ]] && echo "include \"$BH_ZONES_FILE\";" >>"$conf.new"
  mv "$conf.new" "$conf"
}

# Stops the secondary and starts it again from the configuration on disk, as a host reboot or
# `systemctl restart named` would; fails when named refuses to start. With "fresh", the zones it
# added at run time are lost on the way (its added-zone database removed while it is down).
bh_restart_secondary() {
  local dir mode=${2:-}
  dir=$(realpath "$1")
  bh_require_private_ns || return 1
  bh_stop_one "$dir/secondary/named.pid"
  [[ $mode == fresh ]] && rm -f "$dir/secondary/_default.nzd" "$dir/secondary/_default.nzd-lock"
  : >"$dir/secondary/named.log.stderr"
  bh_start_named /etc/bind/named.conf "$dir/secondary/named.log" || return 1
  bh_wait_serving "$BH_SECONDARY" . || return 1
}

# The short answer of one query, in one line ("" when there is none).
bh_dig() {
  local server=$1 type=$2 name=$3
  dig @"$server" +time=1 +tries=1 +norec +short "$name" "$type" 2>/dev/null | tr '\n' ' ' | sed 's/ $//'
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  cmd=${1:-}
  shift || true
  case $cmd in
    start) bh_start "$@" ;;
    stop) bh_stop "$@" ;;
    dig) bh_dig "$@" ;;
    template) bh_template "$@" ;;
    include) bh_include "$@" ;;
    restart-secondary) bh_restart_secondary "$@" ;;
    *)
      echo "usage: bash $0 start DIR [ZONE...] | stop DIR | dig SERVER TYPE NAME | template DIR |" \
        "include DIR on|off | restart-secondary DIR [fresh]" >&2
      exit 2
      ;;
  esac
fi
