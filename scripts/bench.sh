#!/usr/bin/env bash
# Builds the benchmarks (Release with debug info, in build-bench/ or
# $ZARVO_BENCH_BUILD), runs them all against the simulated device on
# 127.0.0.1, and prints one table: per figure the median over repeated runs
# or samples, what it is compared with, the ratio and the goal.
#   scripts/bench.sh [--json FILE] [--ctl-only] [--bridge-only] [--sim-only]
# Then the three-way table: our window beside the ordinary Qt client and a
# GUI-less floor (polling at 1, 10 and 100 ms and idle, each against its own
# device), start-up against the ordinary client, and click to display on
# offscreen and on xcb under Xvfb; with --json FILE both tables go to FILE.
# Takes about seven minutes (the idle figure alone needs 60 s); --ctl-only
# runs just the zarvo-ctl section (about 40 s).
# Then zarvo-bridge: 1,000 simulated devices at 1 s and 100 at 100 ms through
# one bridge to one Mosquitto, beside the Python asyncio + paho bridge of
# bench/py_bridge.py; 10,000 at 1 s, one flooding device among 1,000, and
# 5,000 at 200 ms for the "falling behind" warning (about 12 minutes;
# --bridge-only runs just that).
# Then zarvo-device-sim: 1,000 devices of which 500 are flooded with junk
# while another answers, and 10,000 devices polled every second, in one
# process (3 to 6 minutes; --sim-only runs just that;
# ZARVO_BENCH_SIM_BEFORE=PATH runs an older build of it too, for before and
# after in one run).
# The hour-long soak is separate: scripts/soak.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARVO_BENCH_BUILD:-"$top/build-bench"}
json=
ctl_only=no
bridge_only=no
sim_only=no
while [ $# -gt 0 ]; do
  case $1 in
    --json) json=${2:?--json needs a file}; shift 2 ;;
    --ctl-only) ctl_only=yes; shift ;;
    --bridge-only) bridge_only=yes; shift ;;
    --sim-only) sim_only=yes; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "usage: $0 [--json FILE] [--ctl-only] [--bridge-only] [--sim-only]" >&2; exit 2 ;;
  esac
done

(cd "$top" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" --target zarvo-ascii-client zarvo-device-sim zarvo-bench-roundtrip zarvo-bench-poll \
  zarvo-bench-startup zarvo-bench-startup-probe zarvo-bench-idle zarvo-bench-flood zarvo-bench-rate \
  zarvo-ctl zarvo-bench-ctl zarvo-bench-ctl-quiet0 zarvo-bench-ctl-floor zarvo-bridge zarvo-bench-bridge-floor zarvo-bench-sim >/dev/null

b=$build/bench
sim=$build/tools/zarvo-device-sim/zarvo-device-sim
log=$build/bench-last.log
rows=$(mktemp)
rows3=$(mktemp)
xvfb_pid=
trap 'rm -f "$rows" "$rows3"; [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true' EXIT
: >"$log"
export QT_QPA_PLATFORM=offscreen

# Each benchmark prints its details, then ROW lines; every one stops by itself,
# timeout is only the backstop: 300 s, or $limit for one that needs longer.
run() {
  echo "== $*" >>"$log"
  timeout --kill-after=10 "${limit:-300}" "$@" 2>>"$log" | tee -a "$log" | grep '^ROW	' >>"$rows" || {
    echo "benchmark failed: $* (see $log)" >&2
    printf 'ROW\t%s\t-\t-\t-\t-\t-\tFAILED\n' "$(basename "$1")" >>"$rows"
  }
}
# --- The three-way comparison: ours, the ordinary Qt client, the floor ---
# Rows "ROW3<TAB>figure unit ours ordinary floor ours/ordinary ours/floor goal verdict".
threeway_build() {
  cmake --build "$build" --target zarvo-bench-threeway zarvo-bench-client-probe zarvo-bench-client-probe-ordinary \
    zarvo-bench-floor zarvo-bench-startup-probe-ordinary >/dev/null
}

run3() {
  echo "== $*" >>"$log"
  timeout --kill-after=10 600 "$@" 2>>"$log" | tee -a "$log" | grep '^ROW3	' >>"$rows3" || {
    echo "benchmark failed: $* (see $log)" >&2
    printf 'ROW3\t%s\t-\t-\t-\t-\t-\t-\t-\tFAILED\n' "$(basename "$1")" >>"$rows3"
  }
}

# A display of our own for the xcb figures; its PID is ended on exit.
start_xvfb() {
  command -v Xvfb >/dev/null || return 1
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    local i
    for i in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && { xvfb_display=":$n"; return 0; }
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  return 1
}

threeway_benchmarks() {
  run3 "$b/zarvo-bench-threeway" --sim "$sim" --ours "$b/zarvo-bench-client-probe" \
    --ordinary "$b/zarvo-bench-client-probe-ordinary" --floor "$b/zarvo-bench-floor" \
    --seconds 10 --idle-seconds 20 --rounds 3
  run3 "$b/zarvo-bench-startup" --probe "$b/zarvo-bench-startup-probe" \
    --ordinary "$b/zarvo-bench-startup-probe-ordinary" --runs 30
  run3 "$b/zarvo-bench-roundtrip" --sim "$sim" --requests 10000 --block 500
  if start_xvfb; then
    run3 env DISPLAY="$xvfb_display" QT_QPA_PLATFORM=xcb "$b/zarvo-bench-roundtrip" --sim "$sim" --requests 10000 --block 500
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  else
    printf 'ROW3\tclick to display, xcb\t-\t-\t-\t-\t-\t-\t<= 2 x floor\tNOT RUN (no Xvfb)\n' >>"$rows3"
  fi
}

threeway_table() {
  {
    printf 'figure\tunit\tours\tordinary Qt\tfloor\tours/ordinary\tours/floor\tgoal\tverdict\n'
    cut -f2- "$rows3"
  } | if command -v column >/dev/null; then column -t -s "$(printf '\t')"; else cat; fi
}

threeway_json() {
  printf '  "threeway": [\n'
  local first=1 fig unit ours ord floor r1 r2 goal verdict v
  while IFS=$'\t' read -r _ fig unit ours ord floor r1 r2 goal verdict; do
    [ $first = 1 ] || printf ',\n'
    first=0
    printf '    {"figure": "%s", "unit": "%s"' "$(esc "$fig")" "$(esc "$unit")"
    for v in ours:"$ours" ordinary:"$ord" floor:"$floor"; do
      case ${v#*:} in ''|-|*[!0-9.eE+-]*) printf ', "%s": "%s"' "${v%%:*}" "$(esc "${v#*:}")" ;;
        *) printf ', "%s": %s' "${v%%:*}" "${v#*:}" ;; esac
    done
    printf ', "ours_vs_ordinary": "%s", "ours_vs_floor": "%s", "goal": "%s", "verdict": "%s"}' \
      "$(esc "$r1")" "$(esc "$r2")" "$(esc "$goal")" "$(esc "$verdict")"
  done <"$rows3"
  printf '\n  ]'
}
# --- end of the three-way comparison ---
threeway_build
[ "$bridge_only" = no ] || ctl_only=skip
[ "$sim_only" = no ] || ctl_only=none

if [ "$ctl_only" = no ]; then
  echo "running benchmarks (about 7 minutes); details in $log" >&2
  run "$b/zarvo-bench-poll" --sim "$sim" --seconds 10 --repeats 3
  run "$b/zarvo-bench-idle" --client "$build/src/zarvo-ascii-client" --seconds 60
  run "$b/zarvo-bench-rate" --sim "$sim" --seconds 10
  run "$b/zarvo-bench-flood" --sim "$sim" --seconds 10
  threeway_benchmarks
fi

# zarvo-ctl, the command line, against a minimal C program doing the same
# (bench/ctl_floor.c): whole-process wall time of "get inputs", then
# polling at 1 ms, rounds per second and CPU per round; alternate runs.
if [ "$ctl_only" = no ] || [ "$ctl_only" = yes ]; then
  [ "$ctl_only" = no ] || echo "running the zarvo-ctl benchmarks (about 40 s); details in $log" >&2
  run "$b/zarvo-bench-ctl" --sim "$sim" --ctl "$build/tools/zarvo-ctl/zarvo-ctl" --floor "$b/zarvo-bench-ctl-floor" \
    --runs 300 --seconds 5 --repeats 3
  # The same without the quiet after connecting: what the program costs beside that deliberate wait.
  run "$b/zarvo-bench-ctl" --sim "$sim" --ctl "$b/zarvo-bench-ctl-quiet0" --floor "$b/zarvo-bench-ctl-floor" \
    --runs 300 --seconds 5 --repeats 3
fi

# zarvo-bridge beside the Python bridge: CPU, RSS, change -> subscriber,
# /set -> switch line, republish after the broker returns (bench/bench_bridge.py).
if [ "$ctl_only" = no ] || [ "$ctl_only" = skip ]; then
  echo "running the zarvo-bridge benchmarks (about 12 minutes); details in $log" >&2
  for scenario in 1000x1000 100x100; do
    run /usr/bin/python3 "$top/bench/bench_bridge.py" --bridge "$build/tools/zarvo-bridge/zarvo-bridge" \
      --py-bridge "$top/bench/py_bridge.py" --floor "$b/zarvo-bench-bridge-floor" --sim "$sim" \
      --scenario "$scenario" --span 20 --samples 40
  done
  # 10,000 devices at 1 s in one bridge (ours and the floors), one flooding
  # device among 1,000, and a fleet one thread cannot keep up with.
  for extra in --big --flood "--saturate 5000x200"; do
    # shellcheck disable=SC2086 # "--saturate N" is two words
    run /usr/bin/python3 "$top/bench/bench_bridge.py" --bridge "$build/tools/zarvo-bridge/zarvo-bridge" \
      --py-bridge "$top/bench/py_bridge.py" --floor "$b/zarvo-bench-bridge-floor" --sim "$sim" \
      $extra --span 20 --samples 40
  done
fi

# zarvo-device-sim itself: fairness under a junk flood, and scale.
if [ "$ctl_only" = no ] || [ "$ctl_only" = none ]; then
  echo "running the zarvo-device-sim benchmarks (3 to 6 minutes); details in $log" >&2
  # Each scenario takes 1 to 2 minutes, twice with an older build beside it.
  limit=900 run "$b/zarvo-bench-sim" --sim "$sim" ${ZARVO_BENCH_SIM_BEFORE:+--before "$ZARVO_BENCH_SIM_BEFORE"} --seconds 10 --span 20
fi

machine="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
echo "machine: $machine"
{
  printf 'figure\tvalue\tunit\tcompared with\tratio\tgoal\tverdict\n'
  cut -f2- "$rows"
} | if command -v column >/dev/null; then column -t -s "$(printf '\t')"; else cat; fi
echo
threeway_table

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
    printf '\n  ],\n'
    threeway_json
    printf '\n}\n'
  } >"$json"
  echo "wrote $json" >&2
fi
