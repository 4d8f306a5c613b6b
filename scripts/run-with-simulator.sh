#!/usr/bin/env bash
# Builds, starts the simulated device on 127.0.0.1:8080 and the client beside it.
# ZARVO_SIM_PASSWORD sets the simulated device's password (empty by default).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" dev

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run this from a desktop session (or set DISPLAY, e.g. under Xvfb)." >&2
  exit 1
fi

password=${ZARVO_SIM_PASSWORD:-}
"$top/build/tools/zarvo-device-sim/zarvo-device-sim" --listen 127.0.0.1 --port 8080 \
  --password "$password" --toggle-inputs 1000 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT

cat <<MSG

The simulated device listens on 127.0.0.1:8080; its inputs change every second.
In the window type:
  IPAddress  127.0.0.1
  Port       8080
  Password   $( [ -n "$password" ] && echo "the one in ZARVO_SIM_PASSWORD" || echo "(leave it empty)" )
then click Connect. Close the window to stop both.

MSG
"$top/build/src/zarvo-ascii-client"
