#!/usr/bin/env bash
# Runs a command inside private PID, mount and network namespaces, so that whatever it starts
# (BIND servers, the test controller, the daemon) can use port 53, /run, /var/log and /etc/bind
# without touching the machine, and dies with it.
#
#   bash tests/e2e/in_private_ns.sh COMMAND [ARG...]
#
# Inside, loopback is up, /run, /var/log and /tmp are empty tmpfs mounts (except for the checkout,
# the command's directory, the working directory and the directories listed in MHAVEN_NS_KEEP,
# separated by colons, which stay where they are), /etc is a tmpfs of links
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

# The checkout, the build and the working directory may themselves lie under /run, /var/log or
# /tmp (a clone in /tmp is common): hold each by a descriptor before the empty mounts hide it, and
# bind it back to its own path afterwards. /etc needs nothing: it stays readable through links.
keep_candidates=("$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)" "$(pwd -P)")
if [[ ${1:-} == */* && -e $1 ]]; then
  keep_candidates+=("$(cd "$(dirname "$1")" && pwd -P)")
fi
IFS=: read -r -a extra <<<"${MHAVEN_NS_KEEP:-}"
for p in "${extra[@]}"; do
  if [[ -n $p && -d $p ]]; then keep_candidates+=("$(cd "$p" && pwd -P)"); fi
done
keep_paths=()
keep_fds=()
# Shortest first, so a directory inside one already kept is skipped.
while IFS= read -r p; do
  case $p in
    /run/* | /var/log/* | /tmp/*) ;;
    *) continue ;;
  esac
  covered=
  for k in "${keep_paths[@]}"; do
    if [[ $p == "$k" || $p == "$k"/* ]]; then covered=1; fi
  done
  [[ -n $covered ]] && continue
  exec {fd}<"$p"
  keep_paths+=("$p")
  keep_fds+=("$fd")
done < <(printf '%s\n' "${keep_candidates[@]}" | awk '{ print length($0) "\t" $0 }' | sort -n -s |
  cut -f2-)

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
for i in "${!keep_paths[@]}"; do
  mkdir -p "${keep_paths[$i]}"
  # No canonicalising: the descriptor's path now names the empty mount, not the directory.
  mount --no-canonicalize --bind "/proc/self/fd/${keep_fds[$i]}" "${keep_paths[$i]}"
  eval "exec ${keep_fds[$i]}<&-"
done
# The working directory again by its name, now that the name leads to it.
cd "$(pwd -P)" 2>/dev/null || cd /
MHAVEN_PRIVATE_NS=$(readlink /proc/self/ns/mnt)
export MHAVEN_PRIVATE_NS

# Not exec: this shell stays as the namespace's init and reaps orphans while the command runs.
rc=0
"$@" || rc=$?
exit "$rc"
