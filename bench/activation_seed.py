#!/usr/bin/env python3
"""Writes the files a secondary with N zones starts from, so that a benchmark at a million zones
needs no million transfers and no million rndc calls before it can measure anything.

    activation_seed.py MODEL ZONES REPS DIR

MODEL is runtime, include, hybrid, hybrid-added, catalog, rndc or status (rndc and status seeded
as runtime, hybrid as include; hybrid-added has every zone in the .nzf and an empty zones file). Zones are z0.bench ... z<ZONES-1>.bench, plus mv0.bench ...
mv<REPS-1>.bench (the zones whose master changes during the run). Written under DIR:

  secondary/slaves/NAME.db   every zone's data, as a transfer from 127.0.0.2 would have left it:
                             hard links to a few copies of one file (relative names fit any
                             zone), so a million zones cost a million directory entries, not a
                             million inodes; BIND replaces a link with a file of its own when it
                             transfers the zone again
  etc-bind/mhaven-zones.conf the zones file, one stanza per zone (include: BIND loads it;
                             runtime: the daemon's record of what BIND holds)
  secondary/_default.nzf     runtime: the same zones as BIND's added zones; BIND moves a .nzf it
                             finds at start-up into its database, so the daemon finds nothing to add
  secondary/catalog.db       catalog: the catalog zone, one member per zone
  secondary/cz/...           catalog: the members' data under the names BIND gives them
  state.json                 runtime, include: the controller's agents and zone lists

The seeded SOA has a one-day refresh and retry: BIND schedules the first refresh of a zone it
loads from disk between a quarter and the whole of the retry time later, so no SOA query storm
runs during the measurement.
"""
import json
import os
import sys

PRIMARY = "127.0.0.2"
SEED = f"""$TTL 300
@    IN SOA ns hostmaster ( 2 86400 86400 2419200 300 )
@    IN NS  ns
ns   IN A   {PRIMARY}
@    IN TXT "primary {PRIMARY}"
www  IN A   192.0.2.2
"""
# ext4 allows 65,000 links to one inode.
LINKS_PER_COPY = 60000


def zone_stanza(d, name, master):
    return (f'zone "{name}" {{\n  type slave;\n  file "{d}/secondary/slaves/{name}.db";\n'
            f'  masters {{ {master}; }};\n}};\n')


def link_all(names, target_dir, file_name):
    seed_dir = os.path.join(target_dir, ".seed")
    os.makedirs(seed_dir, exist_ok=True)
    copy = None
    for i, name in enumerate(names):
        if i % LINKS_PER_COPY == 0:
            copy = os.path.join(seed_dir, f"seed{i // LINKS_PER_COPY}.db")
            with open(copy, "w") as f:
                f.write(SEED)
        os.link(copy, os.path.join(target_dir, file_name(name)))


def main():
    model, zones, reps, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    d = os.path.realpath(d)
    names = [f"z{i}.bench" for i in range(zones)] + [f"mv{r}.bench" for r in range(reps)]
    sec = os.path.join(d, "secondary")
    os.makedirs(os.path.join(sec, "slaves"), exist_ok=True)
    os.makedirs(os.path.join(d, "etc-bind"), exist_ok=True)

    if model == "catalog":
        cz = os.path.join(sec, "cz")
        os.makedirs(cz, exist_ok=True)
        # BIND 9.18 names a member's file __catz__<view>_<catalog>_<member>.db (a digest when
        # that is too long; these names are short).
        link_all(names, cz, lambda n: f"__catz___default_catalog.bench_{n}.db")
        with open(os.path.join(sec, "catalog.db"), "w") as f:
            f.write("$TTL 3600\n@ IN SOA invalid. invalid. 1 3600 600 86400 3600\n"
                    "@ IN NS invalid.\nversion IN TXT \"2\"\n")
            for n in names:
                f.write(f"{n.split('.')[0]}.zones IN PTR {n}.\n")
        return

    link_all(names, os.path.join(sec, "slaves"), lambda n: f"{n}.db")
    with open(os.path.join(d, "etc-bind", "mhaven-zones.conf"), "w") as f:
        for n in names:
            f.write(zone_stanza(d, n, PRIMARY))
    if model == "hybrid-added":
        # The base is empty: every zone is an added zone, as on a node that came from runtime.
        open(os.path.join(d, "etc-bind", "mhaven-zones.conf"), "w").close()
    if model in ("runtime", "rndc", "status", "hybrid-added"):
        with open(os.path.join(sec, "_default.nzf"), "w") as f:
            for n in names:
                f.write(f'zone "{n}" {{ type slave; file "{sec}/slaves/{n}.db"; '
                        f'masters {{ {PRIMARY}; }}; }};\n')

    # alpha (127.0.0.2) holds every zone; beta (127.0.0.3) also holds the mv zones, with a later
    # insert date, so they move to beta when alpha's claim is excluded.
    state = {
        "agents": [{"id": 1, "name": "alpha", "IP": PRIMARY},
                   {"id": 2, "name": "beta", "IP": "127.0.0.3"}],
        "zones": {
            "alpha": [{"zone": n, "insert_date": 100} for n in names],
            "beta": [{"zone": f"mv{r}.bench", "insert_date": 200} for r in range(reps)],
        },
        "excluded": [],
    }
    with open(os.path.join(d, "state.json"), "w") as f:
        json.dump(state, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
