"""Runs a command under a seccomp filter built as the unit's SystemCallFilter=,
SystemCallErrorNumber= and RestrictAddressFamilies= describe it, for a machine whose service
manager is not systemd.

    python3 syscall_filter.py --allow @system-service [--allow NAME...] --errno EPERM \
        --families "AF_UNIX AF_INET AF_INET6" [--deny-write-execute] -- COMMAND [ARG...]

The allowed calls are the named groups expanded by `systemd-analyze syscall-filter` (so they
are this systemd's groups) and any plain names; every other call fails with the errno.
socket() is allowed only for the listed families and fails with EAFNOSUPPORT for the others.
With --deny-write-execute (MemoryDenyWriteExecute=), a mapping both writable and executable is
refused with EPERM.
Needs no new privileges set already (setpriv --no-new-privs) when not all-capable.
"""

import argparse
import errno
import os
import socket
import subprocess
import sys

import seccomp


def expand(name, seen):
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                         capture_output=True, text=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            calls |= expand(item, seen)
    return calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("--errno", default="EPERM")
    parser.add_argument("--families", default="")
    parser.add_argument("--deny-write-execute", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    calls = set()
    seen = set()
    for name in args.allow:
        calls |= expand(name, seen)
    # execve starts the command itself and is in @system-service; keep it even for a shorter list.
    calls.add("execve")

    filt = seccomp.SyscallFilter(seccomp.ERRNO(getattr(errno, args.errno)))
    families = [getattr(socket, f) for f in args.families.split()]
    conditional = set()
    if families:
        conditional.add("socket")
    if args.deny_write_execute:
        conditional |= {"mmap", "mprotect", "pkey_mprotect"} & calls
    for call in sorted(calls):
        if call in conditional:
            continue
        try:
            filt.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # not a call of this architecture
    if families:
        for family in range(0, 64):
            if family in families:
                filt.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
            elif args.errno != "EAFNOSUPPORT":
                filt.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                              seccomp.Arg(0, seccomp.EQ, family))
    if args.deny_write_execute:
        wx = 0x2 | 0x4  # PROT_WRITE | PROT_EXEC
        for call, arg in (("mmap", 2), ("mprotect", 2), ("pkey_mprotect", 2)):
            if call not in conditional:
                continue
            for prot in (0, 0x2, 0x4):
                filt.add_rule(seccomp.ALLOW, call, seccomp.Arg(arg, seccomp.MASKED_EQ, wx, prot))
            if args.errno != "EPERM":  # otherwise the default action already refuses it
                filt.add_rule(seccomp.ERRNO(errno.EPERM), call, seccomp.Arg(arg, seccomp.MASKED_EQ, wx, wx))
    filt.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main())
