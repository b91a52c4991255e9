#!/usr/bin/env bash
# Sets up and runs the local demo: two BIND primaries, a BIND secondary, the sample controller
# and the daemon, all on loopback inside private namespaces, so nothing on this machine changes
# (port 53, /etc, /run and /var/log are private to the demo). It shows the zones the secondary
# serves, a change and an exclusion applied through the controller's change feed, the `-v` health
# report and the status file, then keeps running until Ctrl-C.
#
#   bash scripts/demo.sh                    as root
#   DEMO_SECONDS=60 bash scripts/demo.sh    ends by itself after about 60 seconds
#
# Everything the demo started is stopped when it ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ ${1:-} != --in-namespace ]]; then
  if ((EUID != 0)); then
    echo "demo: run as root (it needs private namespaces and BIND)" >&2
    exit 1
  fi
  bash scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target mhavennode
  exec bash tests/e2e/in_private_ns.sh bash "$root/scripts/demo.sh" --in-namespace
fi

# ---- inside the private namespaces ------------------------------------------------------------

# shellcheck source=../tests/e2e/bind_harness.sh
source tests/e2e/bind_harness.sh

bin=$root/build/release/mhavennode
work=$(mktemp -d /tmp/mhaven-demo.XXXXXX)
started=$SECONDS
daemon_pid=
controller_pid=
tail_pid=
bind_up=

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
say() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
show() { sed 's/^/    /'; }

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  say "Stopping everything the demo started"
  if [[ -n $daemon_pid ]] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid"
    local st=0
    wait "$daemon_pid" || st=$?
    echo "    mhavennode exited with status $st after SIGTERM"
  fi
  [[ -n $tail_pid ]] && kill "$tail_pid" 2>/dev/null
  [[ -n $controller_pid ]] && kill "$controller_pid" 2>/dev/null
  [[ -n $bind_up ]] && bh_stop "$work"
  echo "    done"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The secondary's answer for a zone, one line per zone.
answers() {
  local z
  for z in "$@"; do
    printf '%-8s TXT %-22s SOA %s\n' "$z" "$(bh_dig 127.0.0.1 TXT "$z" || true)" \
      "$(bh_dig 127.0.0.1 SOA "$z" | awk '{print $3}' || true)"
  done | show
}

# Waits up to $3 seconds for the secondary to answer TXT $1 with $2.
wait_txt() {
  local zone=$1 want=$2 limit=$3 i
  for ((i = 0; i < limit * 5; i++)); do
    [[ $(bh_dig 127.0.0.1 TXT "$zone") == "$want" ]] && return 0
    sleep 0.2
  done
  echo "    (no answer $want for $zone after ${limit}s)"
  return 1
}

wait_log() {
  local text=$1 limit=$2 i
  for ((i = 0; i < limit * 5; i++)); do
    grep -qF -- "$text" /var/log/mhavennode.log 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

say "Starting BIND: primaries 127.0.0.2 and 127.0.0.3, secondary 127.0.0.1"
bh_start "$work" a.test b.test c.test d.test
bind_up=1
echo "    each primary serves a.test ... d.test; its TXT record and SOA serial name it"
echo "    the secondary's /etc/bind/named.conf holds: include \"$BH_ZONES_FILE\";"

say "Starting the sample controller (HTTPS on 127.0.0.1, its certificate trusted in here)"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$work/controller-key.pem" -out "$work/controller-cert.pem" 2>/dev/null
bash tests/e2e/trust_cert.sh "$work/controller-cert.pem"
node tests/support/controller/server.js --cert "$work/controller-cert.pem" --key "$work/controller-key.pem" \
  --token demo-token >"$work/controller.out" 2>&1 &
controller_pid=$!
port=
for ((i = 0; i < 100; i++)); do
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/controller.out" | head -n 1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { cat "$work/controller.out"; echo "demo: the controller did not start" >&2; exit 1; }
admin() {
  curl -sS --fail --cacert "$work/controller-cert.pem" -H 'content-type: application/json' \
    "https://127.0.0.1:$port/_admin/$1" -d "$2" >/dev/null
}
admin state '{
  "agents": [{"id": 1, "name": "alpha", "IP": "127.0.0.2"}, {"id": 2, "name": "beta", "IP": "127.0.0.3"}],
  "zones": {
    "alpha": [{"zone": "a.test", "insert_date": 100}, {"zone": "b.test", "insert_date": 300}],
    "beta":  [{"zone": "b.test", "insert_date": 200}, {"zone": "c.test", "insert_date": 150}]
  },
  "excluded": []
}'
echo "    listening on 127.0.0.1:$port"
echo "    agents: alpha (1) at 127.0.0.2, beta (2) at 127.0.0.3"
echo "    zones:  alpha a.test, b.test (added at 300); beta b.test (added at 200), c.test"

say "Configuration /etc/mhavennode.conf"
cat >/etc/mhavennode.conf <<EOF
controller_url=127.0.0.1:$port
token=demo-token
interval=2
zone_file=$BH_ZONES_FILE
zone_template=$(bh_template "$work")
rndc_path=/usr/sbin/rndc
EOF
chmod 0600 /etc/mhavennode.conf
show </etc/mhavennode.conf

say "mhavennode -v: version and health report (what an operator runs before enabling the service)"
"$bin" -v 2>&1 | show

say "Starting the daemon: mhavennode -c /etc/mhavennode.conf (log below, from /var/log/mhavennode.log)"
# A session of its own, as under systemd: Ctrl-C reaches the demo, which stops the daemon with
# SIGTERM like the service manager would.
setsid "$bin" -c /etc/mhavennode.conf >"$work/daemon.out" 2>&1 &
daemon_pid=$!
for ((i = 0; i < 50; i++)); do [[ -f /var/log/mhavennode.log ]] && break; sleep 0.1; done
tail -n +1 -F /var/log/mhavennode.log 2>/dev/null | sed -u 's/^/    log | /' &
tail_pid=$!
wait_log "[write] wrote" 60 || { echo "demo: no zones file written" >&2; exit 1; }
wait_txt c.test '"primary 127.0.0.3"' 15 || true

say "The zones file the daemon wrote ($BH_ZONES_FILE)"
show <"$BH_ZONES_FILE"

say "What the secondary serves: one master per zone; b.test from beta, whose claim is older"
answers a.test b.test c.test d.test

say "Change feed: the controller adds d.test to alpha"
admin changes '[{"id": 1, "server_name": "alpha", "action": "insert", "zone": "d.test", "timestamp": 1000}]'
wait_txt d.test '"primary 127.0.0.2"' 20 || true
answers d.test

say "Change feed: beta is excluded from b.test, so b.test moves to alpha at once"
echo "    (the SOA refresh is a day and primary 2's serial is lower: only the retransfer does this)"
admin changes '[{"id": 2, "server_name": "beta", "action": "exclude", "zone": "b.test", "timestamp": 1001}]'
wait_txt b.test '"primary 127.0.0.2"' 20 || true
answers b.test

say "Status file /run/marlhaven/mhavennode-status.json (written after every tick)"
sleep 3
show </run/marlhaven/mhavennode-status.json

if [[ -n ${DEMO_SECONDS:-} ]]; then
  left=$((DEMO_SECONDS - (SECONDS - started)))
  if ((left > 0)); then
    say "Running for ${left}s more (DEMO_SECONDS=$DEMO_SECONDS)"
    sleep "$left"
  fi
else
  say "The demo keeps running; press Ctrl-C to stop it"
  while true; do sleep 3600; done
fi
