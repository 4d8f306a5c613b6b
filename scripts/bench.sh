#!/usr/bin/env bash
# Builds the benchmarks (Release with debug info, in build-bench/ or
# $ZARVO_BENCH_BUILD), runs them all against the simulated device on
# 127.0.0.1, and prints one table: per figure the median over repeated runs
# or samples, what it is compared with, the ratio and the goal.
#   scripts/bench.sh [--json FILE] [--ctl-only]
# Takes about three minutes (the idle figure alone needs 60 s); --ctl-only
# runs just the zarvo-ctl section (about 40 s).
# The hour-long soak is separate: scripts/soak.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARVO_BENCH_BUILD:-"$top/build-bench"}
json=
ctl_only=no
while [ $# -gt 0 ]; do
  case $1 in
    --json) json=${2:?--json needs a file}; shift 2 ;;
    --ctl-only) ctl_only=yes; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "usage: $0 [--json FILE] [--ctl-only]" >&2; exit 2 ;;
  esac
done

(cd "$top" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" --target zarvo-ascii-client zarvo-device-sim zarvo-bench-roundtrip zarvo-bench-poll \
  zarvo-bench-startup zarvo-bench-startup-probe zarvo-bench-idle zarvo-bench-flood \
  zarvo-ctl zarvo-bench-ctl zarvo-bench-ctl-floor >/dev/null

b=$build/bench
sim=$build/tools/zarvo-device-sim/zarvo-device-sim
log=$build/bench-last.log
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
: >"$log"
export QT_QPA_PLATFORM=offscreen

# Each benchmark prints its details, then ROW lines; every one stops by itself,
# timeout is only the backstop.
run() {
  echo "== $*" >>"$log"
  timeout --kill-after=10 300 "$@" 2>>"$log" | tee -a "$log" | grep '^ROW' >>"$rows" || {
    echo "benchmark failed: $* (see $log)" >&2
    printf 'ROW\t%s\t-\t-\t-\t-\t-\tFAILED\n' "$(basename "$1")" >>"$rows"
  }
}
if [ "$ctl_only" = no ]; then
  echo "running benchmarks (about 190 s); details in $log" >&2
  run "$b/zarvo-bench-roundtrip" --sim "$sim" --requests 10000 --block 500
  run "$b/zarvo-bench-poll" --sim "$sim" --seconds 10 --repeats 3
  run "$b/zarvo-bench-startup" --probe "$b/zarvo-bench-startup-probe" --runs 30
  run "$b/zarvo-bench-idle" --client "$build/src/zarvo-ascii-client" --seconds 60
  run "$b/zarvo-bench-flood" --sim "$sim" --seconds 10
fi

# zarvo-ctl, the command line, against a minimal C program doing the same
# (bench/ctl_floor.c): whole-process wall time of "get inputs", then
# polling at 1 ms, rounds per second and CPU per round; alternate runs.
[ "$ctl_only" = no ] || echo "running the zarvo-ctl benchmarks (about 40 s); details in $log" >&2
run "$b/zarvo-bench-ctl" --sim "$sim" --ctl "$build/tools/zarvo-ctl/zarvo-ctl" --floor "$b/zarvo-bench-ctl-floor" \
  --runs 300 --seconds 5 --repeats 3

machine="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
echo "machine: $machine"
{
  printf 'figure\tvalue\tunit\tcompared with\tratio\tgoal\tverdict\n'
  cut -f2- "$rows"
} | if command -v column >/dev/null; then column -t -s "$(printf '\t')"; else cat; fi

if [ -n "$json" ]; then
  esc() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }
  {
    printf '{\n  "machine": "%s",\n  "date": "%s",\n  "rows": [\n' "$(esc "$machine")" "$(date -Is)"
    first=1
    while IFS=$'\t' read -r _ fig val unit ref ratio goal verdict; do
      [ $first = 1 ] || printf ',\n'
      first=0
      case $val in ''|*[!0-9.eE+-]*) v="\"$(esc "$val")\"" ;; *) v=$val ;; esac
      printf '    {"figure": "%s", "value": %s, "unit": "%s", "compared_with": "%s", "ratio": "%s", "goal": "%s", "verdict": "%s"}' \
        "$(esc "$fig")" "$v" "$(esc "$unit")" "$(esc "$ref")" "$(esc "$ratio")" "$(esc "$goal")" "$(esc "$verdict")"
    done <"$rows"
    printf '\n  ]\n}\n'
  } >"$json"
  echo "wrote $json" >&2
fi
