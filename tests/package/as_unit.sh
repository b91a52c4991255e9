#!/usr/bin/env bash
# Runs a command the way the unit runs the daemon, as far as that can be done by hand without
# systemd as the service manager: the unit's pre-start command (with full privileges, as its "+"
# asks), its runtime directory, every mount read-only except its writable paths (and /proc,
# /sys, /dev), a private /tmp, its capability bounding set, no new privileges, its umask, its
# system call filter, address families and MemoryDenyWriteExecute (seccomp). Everything is read
# from the unit file. Not applied: the other kernel-level switches (ProtectKernel*, ProtectClock,
# RestrictNamespaces, RestrictRealtime, LockPersonality, ...), which need systemd.
#
#   bash tests/package/as_unit.sh COMMAND [ARG...]
#
#   MHAVEN_UNIT           the unit file (default: the installed one)
#   MHAVEN_TMPFILES       a tmpfiles.d file to create from instead of the unit's pre-start
#                         command (for a unit that is not installed)
#   MHAVEN_AS_UNIT_TMP=shared   keep /tmp as it is, writable (a test's BIND lives there)
#
# Only inside a private mount namespace: the read-only remounts happen in a further one of its
# own, and the command ends up with this script's process id (exec all the way down).
set -euo pipefail

unit=${MHAVEN_UNIT:-/usr/lib/systemd/system/mhavennode.service}
value() { sed -n "s/^$1=//p" "$unit"; }

if [[ -n ${MHAVEN_TMPFILES:-} ]]; then
  systemd-tmpfiles --create "$MHAVEN_TMPFILES"
else
  pre=$(value ExecStartPre)
  ${pre#+}
fi
runtime=/run/$(value RuntimeDirectory)
install -d -m "$(value RuntimeDirectoryMode)" "$runtime"

# The system call filter, the address families and MemoryDenyWriteExecute through seccomp
# (tests/package/syscall_filter.py), when the unit asks for a filter.
filter=()
allow=$(value SystemCallFilter)
if [[ -n $allow ]]; then
  # The filter's text is passed inline: the private /tmp mounted below hides a checkout that
  # lies under /tmp, as the test command's clone does.
  filter=(/usr/bin/python3 -c "$(cat "$(dirname "${BASH_SOURCE[0]}")/syscall_filter.py")")
  for a in $allow; do
    [[ $a != "~"* ]] || { echo "as_unit: a deny list (SystemCallFilter=~...) is not supported" >&2; exit 1; }
    filter+=(--allow "$a")
  done
  filter+=(--errno "$(value SystemCallErrorNumber)" --families "$(value RestrictAddressFamilies)")
  [[ $(value MemoryDenyWriteExecute) != yes ]] || filter+=(--deny-write-execute)
  filter+=(--)
fi

caps=$(value CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed -e 's/cap_//g' -e 's/ /,+/g')
export MHAVEN_RW="$(value ReadWritePaths) $runtime"
export MHAVEN_UMASK=$(value UMask)
export MHAVEN_AS_UNIT_TMP=${MHAVEN_AS_UNIT_TMP:-private}

exec unshare --mount --propagation private sh -c '
  set -e
  # Each mount is remounted on its own: the order does not matter.
  for m in $(findmnt -rn -o TARGET); do
    case $m in
      /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;;
      /tmp | /tmp/*) [ "$MHAVEN_AS_UNIT_TMP" = shared ] && continue ;;
    esac
    mount -o remount,bind,ro "$m"
  done
  for p in $MHAVEN_RW; do
    case $p in -*) p=${p#-}; [ -e "$p" ] || continue ;; esac
    mount --bind "$p" "$p"
    mount -o remount,bind,rw "$p"
  done
  if [ "$MHAVEN_AS_UNIT_TMP" != shared ]; then
    mount -t tmpfs -o mode=1777 tmpfs /tmp
  fi
  umask "$MHAVEN_UMASK"
  exec "$@"' as_unit setpriv --bounding-set "-all,+$caps" --inh-caps=-all --no-new-privs "${filter[@]}" "$@"
