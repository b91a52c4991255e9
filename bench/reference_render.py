#!/usr/bin/env python3
"""Plain reference for the zones file commit: render the template per zone by string
replacement, write a temporary file, fsync it, rename it over the target and fsync the
directory. Prints the render-and-write time in milliseconds.

usage: reference_render.py TEMPLATE_FILE LIST_FILE TARGET
LIST_FILE holds one "zone address" pair per line, in file order."""
import os
import sys
import time


def main():
    tmpl_path, list_path, target = sys.argv[1:4]
    with open(tmpl_path, encoding="utf-8") as f:
        tmpl = f.read()
    with open(list_path, encoding="utf-8") as f:
        pairs = [line.split(" ", 1) for line in f.read().splitlines()]

    start = time.perf_counter()
    tail = "" if tmpl.endswith("\n") else "\n"
    parts = []
    for name, ip in pairs:
        parts.append(tmpl.replace("[%DOMAIN_NAME%]", name).replace("[%SERVER_IP%]", ip) + tail)
    data = "".join(parts).encode("utf-8")
    tmp = target + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, target)
    dfd = os.open(os.path.dirname(os.path.abspath(target)), os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    elapsed = time.perf_counter() - start
    print(f"{elapsed * 1000:.0f}")


if __name__ == "__main__":
    main()
