#!/usr/bin/env bash
# Long soak of polling at the shortest interval: the real window (offscreen),
# interval 1 ms, all three polling boxes ticked, against the simulator with
# --alternate-outputs. Prints progress every minute and, at the end, RSS at
# start and end, replies sent and applied, and any failure.
#   scripts/soak.sh [SECONDS]    (default 3600)
# Builds into build-bench/ (or $ZARVO_BENCH_BUILD).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3600}
build=${ZARVO_BENCH_BUILD:-"$top/build-bench"}
case $seconds in ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

(cd "$top" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" --target zarvo-bench-poll zarvo-device-sim >/dev/null

echo "soak: ${seconds}s, started $(date -Is) on $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
export QT_QPA_PLATFORM=offscreen
# A bounded run: the benchmark stops itself after SECONDS; timeout is the
# backstop should anything hang.
timeout --kill-after=30 $((seconds + 120)) \
  "$build/bench/zarvo-bench-poll" --sim "$build/tools/zarvo-device-sim/zarvo-device-sim" \
  --seconds "$seconds" --progress 60 2>&1 | grep --line-buffered -v 'propagateSizeHints\|XDG_RUNTIME_DIR'
status=${PIPESTATUS[0]}
echo "soak: finished $(date -Is), exit $status"
exit "$status"
