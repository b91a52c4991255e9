#!/usr/bin/env bash
# Runs a command inside private PID, mount and network namespaces, so that whatever it starts
# (BIND servers, the test controller, the daemon) can use port 53, /run, /var/log and /etc/bind
# without touching the machine, and dies with it.
#
#   bash tests/e2e/in_private_ns.sh COMMAND [ARG...]
#
# Inside, loopback is up, /run, /var/log and /tmp are empty tmpfs mounts, /etc is a tmpfs of links
# to the machine's entries (so /etc/mhavennode.conf can be written) with an empty /etc/bind, and
# MHAVEN_PRIVATE_NS holds the mount namespace's id, which the BIND harness checks before it
# mounts anything. A
# shell is the first process of the PID namespace: it reaps the servers that daemonise, and when
# it ends the kernel kills everything left in the namespace, however the command ended.
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  if ((EUID != 0)); then
    echo "in_private_ns: needs root (namespaces and mounts)" >&2
    exit 1
  fi
  exec unshare --pid --fork --kill-child --mount-proc --net --mount --propagation private \
    bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift

# Refuse to mount anything unless this shell really is the first process of a new PID namespace:
# a stray --inside must never hide the machine's /run.
if (($$ != 1)); then
  echo "in_private_ns: --inside is only for the namespace's first process" >&2
  exit 1
fi

ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/log
mount -t tmpfs -o mode=1777 tmpfs /tmp
# The machine's /etc stays readable through links (the linker, the user and group databases,
# certificates); what is created in /etc lands on the tmpfs.
mkdir /run/host-etc
mount --bind /etc /run/host-etc
mount -o remount,bind,ro /run/host-etc
mount -t tmpfs -o mode=0755 tmpfs /etc
for e in /run/host-etc/* /run/host-etc/.[!.]*; do
  if [[ -e $e || -L $e ]]; then ln -s "$e" /etc/; fi
done
rm -f /etc/mhavennode.conf /etc/mhavenagent.conf /etc/bind
mkdir -m 2755 /etc/bind
MHAVEN_PRIVATE_NS=$(readlink /proc/self/ns/mnt)
export MHAVEN_PRIVATE_NS

# Not exec: this shell stays as the namespace's init and reaps orphans while the command runs.
rc=0
"$@" || rc=$?
exit "$rc"
