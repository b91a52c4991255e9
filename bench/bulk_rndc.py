#!/usr/bin/env python3
"""Adds zones z0.bench ... z<ZONES-1>.bench to the secondary with rndc addzone, WORKERS rndc
processes in flight at once, as the daemon's template would render them (bench/bulk_bench.sh).

    bulk_rndc.py WORKERS ZONES DIR
"""
import concurrent.futures
import subprocess
import sys


def main():
    workers, zones, d = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

    def add(i):
        name = f"z{i}.bench"
        cfg = (f'{{ type slave; file "{d}/secondary/slaves/{name}.db"; '
               f'masters {{ 127.0.0.2; }}; }};')
        r = subprocess.run(["rndc", "addzone", name, cfg], capture_output=True, text=True)
        return name, r.returncode, r.stderr.strip()

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for name, rc, err in pool.map(add, range(zones)):
            if rc != 0:
                failed += 1
                if failed <= 5:
                    print(f"  rndc addzone {name}: {err}", file=sys.stderr)
    print(f"  {zones - failed} added, {failed} failed, {workers} rndc processes in flight")


if __name__ == "__main__":
    main()
