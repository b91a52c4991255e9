#!/usr/bin/env bash
# The Debian package as an operator meets it. Builds the package with scripts/package.sh, lets
# lintian judge it (an error fails), then, in a copy-on-write overlay of this machine's root
# inside private PID, mount and network namespaces (nothing on the machine changes), installs it
# on the machine's stock BIND configuration, follows the README's steps (zones file, include
# line, named-checkconf, configuration, start), checks the unit with systemd-analyze verify and
# security, runs --check and the daemon against BIND and the local controller under the unit's
# restrictions as far as they can be applied by hand, reinstalls, removes, purges, and checks
# what is left after each.
#
#   bash tests/package/package_test.sh        as root
#
# The unit's restrictions are applied by hand with tests/package/as_unit.sh (the capability
# bounding set, no new privileges, the umask, a read-only system with the unit's writable paths,
# the runtime directory, a private /tmp, and through seccomp the system call filter, the address
# families and MemoryDenyWriteExecute); the other kernel-level switches need systemd as the
# service manager, which this machine may not run, and are judged by systemd-analyze only.
set -euo pipefail

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
self=$checkout/tests/package/package_test.sh
unit=/usr/lib/systemd/system/mhavennode.service
zones_file=/etc/bind/mhaven-zones.conf
slave_dir=/var/cache/bind/slaves
log_file=/var/log/mhavennode.log
status_file=/run/marlhaven/mhavennode-status.json
lock_file=/run/mhavennode.lock
metrics_file=/var/lib/prometheus/node-exporter/mhavennode.prom
accepted=/etc/bind/.mhaven-zones.conf.accepted

failures=0
fail() {
  echo "package_test: FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "== $*"; }

wait_for() {
  local seconds=$1
  shift
  local i
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# "owner:group mode" of a path, or "missing".
perms() { stat -c '%U:%G %a' "$1" 2>/dev/null || echo missing; }

expect_eq() {
  local what=$1 want=$2 got=$3
  [[ $got == "$want" ]] || fail "$what: want '$want', got '$got'"
}

case ${1:-} in
'')
  if ((EUID != 0)); then
    echo "package_test: needs root (namespaces, mounts, dpkg inside the overlay)" >&2
    exit 1
  fi
  cd "$checkout"
  step "build the package"
  export CCACHE_BASEDIR=$checkout CCACHE_NOHASHDIR=true
  MHAVEN_MAINTAINER="mhavennode packaging test <packaging@mhavennode.example.org>" bash scripts/package.sh
  deb=$(ls "$checkout"/build/package/mhavennode_*.deb)

  step "version and maintainer"
  version=$(dpkg-deb -f "$deb" Version)
  commit=$(git -C "$checkout" rev-parse --short=7 HEAD 2>/dev/null || echo unknown)
  echo "version $version"
  # From the checkout, not the clock: the tag, or the commit it was built from.
  # The epoch puts it after the packages that took their version from the build time.
  [[ $version =~ ^1:[0-9][0-9A-Za-z.+~]*$ && ($version == *"g$commit"* || $(git -C "$checkout" describe --tags --exact-match --match 'v[0-9]*' 2>/dev/null) == "v${version#1:}") ]] ||
    fail "version $version does not name commit $commit or its tag"
  dpkg --compare-versions "$version" gt 2026.12.15.1327 || fail "version $version sorts before a build-time version"
  expect_eq "Maintainer" "mhavennode packaging test <packaging@mhavennode.example.org>" "$(dpkg-deb -f "$deb" Maintainer)"
  changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/mhavennode/changelog.gz | gzip -dc)
  [[ $changelog == "mhavennode ($version) "* ]] || fail "changelog does not start with version $version: $changelog"

  step "lintian"
  lint=$(lintian --allow-root -I --pedantic "$deb" 2>&1) || true
  [[ -n $lint ]] && echo "$lint"
  if grep -q '^E: ' <<<"$lint"; then fail "lintian reports errors"; fi
  # Built with Debian's own flags: fortify, stack protector, relro and now.
  if grep -q 'hardening-' <<<"$lint"; then fail "lintian reports a hardening tag"; fi

  work=$(mktemp -d /tmp/mhavennode-package-test.XXXXXX)
  rc=0
  unshare --pid --fork --kill-child --net --mount --propagation private \
    bash "$self" --inside "$deb" "$work" || rc=$?
  rmdir "$work" 2>/dev/null || true
  if ((rc != 0)); then failures=$((failures + 1)); fi
  if ((failures)); then
    echo "package_test: $failures failure(s)" >&2
    exit 1
  fi
  echo "package_test: passed"
  exit 0
  ;;

--inside)
  # First process of the new PID namespace: builds the overlay root and enters it. Everything
  # mounted here disappears with the namespace.
  deb=$2
  work=$3
  ip link set lo up
  mount -t tmpfs -o mode=0700 tmpfs "$work"
  mkdir "$work/upper" "$work/work" "$work/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
  r=$work/root
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  # The checkout (the package, the controller) at its own path, also when it lies under /tmp.
  mkdir -p "$r$checkout"
  mount --bind "$checkout" "$r$checkout"
  mount -o remount,bind,ro "$r$checkout"
  rc=0
  chroot "$r" bash "$self" --in-root "$deb" || rc=$?
  exit "$rc"
  ;;

--in-root) ;;
*)
  echo "usage: bash $0" >&2
  exit 2
  ;;
esac

# ---- inside the overlay root ---------------------------------------------------------------
deb=$2
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd /

step "a fresh host: no earlier installation, no zones file, no slave directory"
if dpkg-query -W -f='${Status}' mhavennode 2>/dev/null | grep -q installed; then
  dpkg --purge mhavennode >/dev/null
fi
rm -rf "$zones_file" "$accepted" "$slave_dir" /etc/mhavennode.conf "$log_file"* "$metrics_file"
[[ -f /etc/bind/named.conf.local && -f /etc/bind/rndc.key ]] ||
  { fail "no stock BIND configuration (/etc/bind/named.conf.local, rndc.key)"; exit 1; }

step "install"
dpkg -i "$deb" || { fail "dpkg -i failed"; exit 1; }
# The README's first step: the package made the zones file BIND will include, empty, and the
# slave directory of the example template.
expect_eq "zones file" "root:bind 640" "$(perms "$zones_file")"
[[ -f $zones_file && ! -s $zones_file ]] || fail "zones file is not an empty regular file"
expect_eq "slave directory" "bind:bind 750" "$(perms "$slave_dir")"
[[ -d $slave_dir ]] || fail "slave directory is not a directory"
for f in /usr/sbin/mhavennode "$unit" /etc/logrotate.d/mhavennode /usr/lib/tmpfiles.d/mhavennode.conf \
  /usr/share/doc/mhavennode/copyright /usr/share/doc/mhavennode/changelog.gz \
  /usr/share/man/man8/mhavennode.8.gz /usr/share/man/man5/mhavennode.conf.5.gz; do
  [[ -e $f ]] || fail "$f not installed"
done
# systemd-tmpfiles made the two files the unit lets the daemon write.
expect_eq "lock file" "root:root 600" "$(perms "$lock_file")"
expect_eq "log file" "root:root 600" "$(perms "$log_file")"

step "the unit: systemd-analyze verify and security"
verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify failed"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
security=$(systemd-analyze security --offline=true --threshold=25 "$unit" 2>&1) ||
  fail "systemd-analyze security: exposure above 2.5"
grep 'Overall exposure' <<<"$security" || fail "no exposure level in: $security"

step "README: include line, named-checkconf"
echo "include \"$zones_file\";" >>/etc/bind/named.conf.local
named-checkconf || fail "named-checkconf refuses BIND's configuration with the include line"

step "start BIND"
mkdir -p /run/named
chown bind:bind /run/named
named -u bind || { fail "named did not start"; exit 1; }
wait_for 30 rndc status || { fail "rndc status never answered"; exit 1; }

step "start the controller"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout /tmp/key.pem -out /tmp/cert.pem 2>/dev/null
cat /tmp/cert.pem >>/etc/ssl/certs/ca-certificates.crt
node "$checkout/tests/support/controller/server.js" --cert /tmp/cert.pem --key /tmp/key.pem \
  --token package-token >/tmp/controller.out 2>&1 &
wait_for 30 grep -q '"port"' /tmp/controller.out || { fail "controller did not start"; cat /tmp/controller.out; exit 1; }
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' /tmp/controller.out | head -n 1)
# The only master is this node's own BIND: ping and TCP port 53 towards it succeed.
curl -sS --fail --cacert /tmp/cert.pem -H 'content-type: application/json' \
  "https://127.0.0.1:$port/_admin/state" -d '{
    "agents": [{"id": 1, "name": "alpha", "IP": "127.0.0.1"}],
    "zones": {"alpha": [{"zone": "a.test", "insert_date": 100}, {"zone": "b.test", "insert_date": 200}]},
    "excluded": []}' >/dev/null || fail "controller state not set"

step "README: configuration from the example"
install -m 0600 /usr/share/doc/mhavennode/mhavennode.conf.example /etc/mhavennode.conf
sed -i -e "s|^controller_url=.*|controller_url=127.0.0.1:$port|" -e 's|^token=.*|token=package-token|' \
  -e 's|^interval=.*|interval=1|' -e "s|^#metrics_file=.*|metrics_file=$metrics_file|" /etc/mhavennode.conf
mkdir -p "$(dirname "$metrics_file")"

as_unit() { bash "$checkout/tests/package/as_unit.sh" "$@"; }
unit_value() { sed -n "s/^$1=//p" "$unit"; }

step "--check under the unit's restrictions"
check_out=$(as_unit /usr/sbin/mhavennode --check -c /etc/mhavennode.conf 2>&1) || fail "--check failed: $check_out"
grep -q '^check: passed' <<<"$check_out" || fail "--check did not pass: $check_out"

# The restrictions are in force: the system is read-only and the bounding set is the unit's
# (CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER and CAP_NET_RAW are bits 0, 1, 3 and 13).
if as_unit touch /usr/lib/mhavennode-probe 2>/dev/null; then fail "/usr is writable under the unit"; fi
expect_eq "bounding set, no new privileges and seccomp under the unit" "000000000000200b 1 2" \
  "$(as_unit sed -n 's/^\(CapBnd\|NoNewPrivs\|Seccomp\):[[:space:]]*//p' /proc/self/status | xargs)"

step "start the daemon as the unit does, under its restrictions"
read -r -a exec_start <<<"$(unit_value ExecStart)"
# Started directly, not through the function: the process id must be the daemon's.
INVOCATION_ID=package-test bash "$checkout/tests/package/as_unit.sh" "${exec_start[@]}" >/tmp/daemon.out 2>&1 &
daemon=$!
wait_for 60 grep -q '\[write\] wrote ' "$log_file" || fail "no first commit: $(cat "$log_file" /tmp/daemon.out)"
wait_for 30 test -s "$status_file" || fail "no status file $status_file"
wait_for 30 test -s "$metrics_file" || fail "no metrics file $metrics_file"
grep -q 'zone "a.test"' "$zones_file" || fail "zones file lacks a.test: $(cat "$zones_file")"
expect_eq "zones file after the first commit" "root:bind 640" "$(perms "$zones_file")"
# BIND took the include: it knows the zone (not loaded, since no master serves it here), where
# an unknown zone is "no matching zone".
zonestatus=$(rndc zonestatus a.test 2>&1) || true
[[ $zonestatus == *"name: a.test"* || $zonestatus == *"zone not loaded"* ]] ||
  fail "BIND does not know zone a.test: $zonestatus"
[[ -e $accepted ]] || fail "no accepted copy $accepted to purge later"
kill -TERM "$daemon"
st=0
wait "$daemon" || st=$?
expect_eq "daemon exit status after SIGTERM" 0 "$st"
grep -q '\[shutdown\] SIGTERM received' "$log_file" || fail "no shutdown line in the log"

step "reinstall: the zones file and the slave directory are left alone"
chmod 0770 "$slave_dir"
before=$(sha256sum "$zones_file")
dpkg -i "$deb" >/dev/null || fail "reinstall failed"
expect_eq "zones file after reinstall" "$before" "$(sha256sum "$zones_file")"
expect_eq "slave directory after reinstall" "bind:bind 770" "$(perms "$slave_dir")"

step "remove: the metrics file goes with the daemon, the zones file and configuration stay"
[[ -s $metrics_file ]] || fail "no metrics file $metrics_file before the removal"
remove_out=$(dpkg --remove mhavennode 2>&1) || fail "remove failed: $remove_out"
[[ ! -e $metrics_file ]] || fail "$metrics_file left after dpkg --remove"
[[ ! -e /usr/sbin/mhavennode ]] || fail "/usr/sbin/mhavennode left after dpkg --remove"
expect_eq "zones file after remove" "$before" "$(sha256sum "$zones_file")"
[[ -f /etc/mhavennode.conf ]] || fail "the operator's /etc/mhavennode.conf removed by dpkg --remove"

step "purge"
# As --approve-removal leaves it for the daemon's next tick.
echo 0123456789abcdef >/run/marlhaven/mhavennode-removal-approval
purge_out=$(dpkg --purge mhavennode 2>&1) || fail "purge failed: $purge_out"
echo "$purge_out"
grep -qF "kept $zones_file" <<<"$purge_out" || fail "purge does not say it kept $zones_file"
for f in /usr/sbin/mhavennode "$unit" /etc/logrotate.d/mhavennode "$log_file" "$lock_file" "$status_file" \
  "$accepted" "$metrics_file" /run/marlhaven/mhavennode-removal-approval /run/marlhaven; do
  [[ ! -e $f ]] || fail "$f left after purge"
done
expect_eq "zones file after purge" "$before" "$(sha256sum "$zones_file")"
[[ -d $slave_dir ]] || fail "slave directory removed by purge"
[[ -f /etc/mhavennode.conf ]] || fail "the operator's /etc/mhavennode.conf removed by purge"
named-checkconf || fail "BIND's configuration no longer passes named-checkconf after the purge"
rndc stop >/dev/null 2>&1 || true

exit $((failures > 0))
