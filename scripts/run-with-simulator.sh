#!/usr/bin/env bash
# Starts the simulated device on 127.0.0.1 and the client's window beside it,
# after installing what building and running need (scripts/install-deps.sh run)
# and building both programs into build/.
#   ZARVO_SIM_PORT      the device's port (default 8080; 0 picks a free one)
#   ZARVO_SIM_PASSWORD  the device's password (empty by default)
# Closing the window, or Ctrl+C in this terminal, stops both programs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
port=${ZARVO_SIM_PORT:-8080}
password=${ZARVO_SIM_PASSWORD:-}

fail() { echo "run-with-simulator: $*" >&2; exit 1; }

# The window needs a desktop; say so before anything is installed or built.
display_problem() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"
    return
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    local socket=$WAYLAND_DISPLAY
    [[ $socket == /* ]] || socket=${XDG_RUNTIME_DIR:-/nonexistent}/$socket
    [ -S "$socket" ] && return
  fi
  if [[ ${DISPLAY:-} =~ ^:([0-9]+)(\.[0-9]+)?$ ]]; then
    [ -S "/tmp/.X11-unix/X${BASH_REMATCH[1]}" ] && return
    echo "DISPLAY=$DISPLAY, but no X server listens there"
  elif [ -n "${DISPLAY:-}" ]; then
    return # a remote display (ssh -X, host:N): Qt finds out
  else
    echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY, but no compositor listens there"
  fi
}
problem=$(display_problem)
[ -z "$problem" ] || fail "$problem. Run this from a terminal on your desktop (or under Xvfb with DISPLAY set)."

case $port in
  '' | *[!0-9]*) fail "ZARVO_SIM_PORT='$port' is not a port number (1 to 65535, or 0 for a free one)" ;;
esac
[ ${#port} -le 5 ] && [ "$((10#$port))" -le 65535 ] || fail "ZARVO_SIM_PORT=$port is above 65535"
port=$((10#$port))

"$top/scripts/install-deps.sh" run
(cd "$top" && cmake --preset dev >/dev/null && cmake --build --preset dev --target zarvo-ascii-client zarvo-device-sim)

sim=$top/build/tools/zarvo-device-sim/zarvo-device-sim
client=$top/build/src/zarvo-ascii-client

work=$(mktemp -d)
sim_pid=
log_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$log_pid" ] && kill "$log_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/log"

# The device first: its first line tells the port it bound, or it ends with
# its own message when it cannot listen. Its standard input stays this
# terminal's, so that its console takes commands here.
"$sim" --listen 127.0.0.1 --port "$port" --password "$password" --toggle-inputs 1000 \
  <&0 >"$work/log" &
sim_pid=$!
exec 3<"$work/log"
first=
got=0
read -r -t 10 first <&3 || got=$?
if [[ ! $first =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
  # read ends above 128 when the time ran out, and with 1 at the end of the
  # log, when the device has ended.
  if [ "$got" -gt 128 ]; then
    fail "the simulated device did not say where it listens within 10 s"
  fi
  if [ "$got" -eq 0 ]; then
    fail "the simulated device began with '$first', not with where it listens"
  fi
  status=0
  wait "$sim_pid" || status=$?
  sim_pid=
  # It ends with 1 when it cannot bind the address, with 2 on a bad flag.
  [ "$status" -eq 1 ] || fail "the simulated device did not start (exit $status, its message is above)"
  cat >&2 <<MSG
run-with-simulator: the simulated device could not listen on 127.0.0.1:$port;
its message above says why (most often another program holds the port, and
a port below 1024 needs root). The window was not started. Choose a port:
  ZARVO_SIM_PORT=8081 $0      (or ZARVO_SIM_PORT=0 for any free port)
MSG
  exit 1
fi
bound=${BASH_REMATCH[1]}
# The rest of the device's log goes to this terminal.
cat <&3 &
log_pid=$!
exec 3<&-

if [ -n "$password" ]; then
  password_hint="the one in ZARVO_SIM_PASSWORD (the simulated device's password, not your login)"
else
  password_hint="leave it empty: it is the simulated device's password (set with ZARVO_SIM_PASSWORD), not your login"
fi
if [ -t 0 ]; then
  console="Its console reads this terminal: type help and Enter for its commands
(status, input 0 1, counter 1 5, ...); its log scrolls here too."
else
  # The device started here holds $bound: a second one for a console takes
  # a free port of its own (it prints which) and the same flags.
  by_hand="$sim --port 0 --toggle-inputs 1000"
  [ -z "$password" ] || by_hand="$by_hand --password \"\$ZARVO_SIM_PASSWORD\""
  console="Its console needs a terminal. For a device with one, start a second device
by hand in a terminal, and connect the window to the port it prints:
  $by_hand"
fi
cat <<MSG

The simulated device listens on 127.0.0.1:$bound; its inputs change every second.
$console

In the window type:
  IPAddress  127.0.0.1
  Port       $bound   (the field shows 80 at first: replace it)
  Password   $password_hint
then click Connect. Closing the window, or Ctrl+C here, stops both programs.

MSG
"$client" </dev/null
