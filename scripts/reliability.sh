#!/usr/bin/env bash
# The long reliability runs, kept out of the test command because of their length:
#
#   bash scripts/reliability.sh kill    SIGKILL at random points of commits of a 200,000-zone
#                                       inventory (MHAVEN_KILL_ROUNDS kills, default 100)
#   bash scripts/reliability.sh soak    the daemon with a 1-second interval against a feed that
#                                       changes every tick (MHAVEN_SOAK_SECONDS, default 600)
#   bash scripts/reliability.sh hybrid-kill
#                                       SIGKILL of the daemon in hybrid activation at random points
#                                       of its changes and bulk loads against a real named
#                                       (MHAVEN_HYBRID_KILL_ROUNDS kills, default 20;
#                                       MHAVEN_HYBRID_KILL_ZONES zones at the start, default 4000)
#
# Each prints its figures at the end; docs/reliability.md keeps the last ones. Run as root (the
# soak and hybrid-kill run inside the end-to-end suite's private namespaces, like the tests).
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-}
case $what in
  kill) target=test_reliability ;;
  soak) target=test_e2e ;;
  hybrid-kill) target="test_reliability mhavennode" ;;
  *)
    echo "usage: bash scripts/reliability.sh kill|soak|hybrid-kill" >&2
    exit 2
    ;;
esac

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# shellcheck disable=SC2086
cmake --build build/release --target $target

case $what in
  kill)
    MHAVEN_KILL_ZONES=${MHAVEN_KILL_ZONES:-200000} MHAVEN_KILL_ROUNDS=${MHAVEN_KILL_ROUNDS:-100} \
      build/release/tests/test_reliability --gtest_filter='StorageFaults.KillDuringCommitsLosesNothing'
    ;;
  soak)
    MHAVEN_SOAK_SECONDS=${MHAVEN_SOAK_SECONDS:-600} \
      build/release/tests/test_e2e --gtest_filter='DaemonE2E.SoakWithAFeedThatChangesEveryTick'
    ;;
  hybrid-kill)
    # Real named on port 53 and /etc/bind: only inside private namespaces.
    MHAVEN_HYBRID_KILL_ROUNDS=${MHAVEN_HYBRID_KILL_ROUNDS:-20} \
      MHAVEN_HYBRID_KILL_ZONES=${MHAVEN_HYBRID_KILL_ZONES:-4000} \
      bash tests/e2e/in_private_ns.sh build/release/tests/test_reliability \
      --gtest_filter='HybridKill.KillDuringChangesAndBulkLoadsLeavesBindLoadableAndExact'
    ;;
esac
