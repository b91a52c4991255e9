#!/usr/bin/env bash
# Runs the end-to-end suite with the daemon under the unit's restrictions, applied by hand by
# tests/package/as_unit.sh (capability bounding set, no new privileges, umask, read-only system
# with the unit's writable paths, runtime directory, system call filter, address families,
# MemoryDenyWriteExecute; /tmp stays shared, because the suite's BIND lives there). For a while the build's program is replaced by a wrapper; it is put back however
# the run ends.
#
#   bash tests/package/e2e_as_unit.sh [BUILD_DIR]     default build/release; as root
set -euo pipefail
checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
build=$(cd "${1:-$checkout/build/release}" && pwd -P)
bin=$build/mhavennode
[[ -x $bin && ! -e $bin.real ]] || { echo "e2e_as_unit: no $bin, or $bin.real left from a run" >&2; exit 1; }

mv "$bin" "$bin.real"
trap 'mv -f "$bin.real" "$bin"' EXIT
cat >"$bin" <<WRAP
#!/bin/sh
MHAVEN_UNIT=$checkout/packaging/mhavennode.service MHAVEN_TMPFILES=$checkout/packaging/tmpfiles.d/mhavennode.conf \\
MHAVEN_AS_UNIT_TMP=shared exec bash $checkout/tests/package/as_unit.sh $bin.real "\$@"
WRAP
chmod 0755 "$bin"
ctest --test-dir "$build" -L e2e -E '^Packaging\.' -j2 --output-on-failure
