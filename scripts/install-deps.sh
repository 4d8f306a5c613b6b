#!/usr/bin/env bash
# Installs what is missing on Debian 12.
#   scripts/install-deps.sh run   what building and running the client and the
#                                 simulated device need
#   scripts/install-deps.sh all   that, and what testing, fuzzing and packaging
#                                 add (the default; CI and scripts/test.sh)
# Packages that are already there are left alone, so a second run is quick.
set -euo pipefail

set_name=${1:-all}
case $set_name in
  run | all) ;;
  -h | --help) sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac

# Building and running.
run_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  qt6-wayland # the window on a Wayland desktop without XWayland
  fonts-liberation fonts-dejavu-core
  # zarvo-bridge (built by default): the MQTT client, the event loop, the
  # config reader, the JSON of Home Assistant discovery and the HTTP server
  # of /metrics
  libmosquitto-dev libasio-dev libtomlplusplus-dev nlohmann-json3-dev libmicrohttpd-dev
)
# What the tests, the fuzz runs, the screenshots and the package check add.
test_packages=(
  qt6-base-private-dev # the accessibility tests switch Qt's accessibility on
  xvfb xauth imagemagick xdotool # screenshots: Xvfb, import, and typing into the window
  weston # the Wayland test's headless compositor
  iproute2 util-linux nftables
  clang libclang-rt-14-dev llvm-14
  clang-format # scripts/check-format.sh
  desktop-file-utils appstream dpkg-dev file
  # the bridge's tests and benchmarks: a real broker and its clients, TLS
  # certificates made by the test, the Python bridge beside ours, the
  # Prometheus server that scrapes /metrics as docs/fleet.md sets it up, and
  # systemd-analyze for its unit (with man, to find the manual the unit names)
  mosquitto mosquitto-clients openssl python3-paho-mqtt prometheus systemd man-db
  # Aedes, the broker of 3.1.1 only, which the bridge's tests install with
  # npm, and Redis, through which two Aedes share their state
  redis-server
)
# Node.js and npm, unless a Node.js of its own (NodeSource's, which holds
# npm and conflicts with Debian's npm) is there already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  test_packages+=(nodejs npm)
fi

packages=("${run_packages[@]}")
[ "$set_name" = all ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Whether this user may install through sudo: without a password (or with
# one still fresh), or, with a terminal to ask on, as a member of the group
# sudo, whom Debian's sudoers lets in with their own password. sudo being
# installed says nothing about that.
why_not=""
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif ! command -v sudo >/dev/null; then
  why_not="sudo is not installed"
elif sudo -n true 2>/dev/null; then
  as_root=(sudo)
elif [ -t 0 ] && id -nG | tr ' ' '\n' | grep -qx sudo; then
  as_root=(sudo)
else
  why_not="$(id -un) may not use sudo here (not in the group sudo, or no terminal to ask for the password on)"
fi
if [ -n "$why_not" ]; then
  me=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
  cat >&2 <<MSG
Installing these packages needs root, and $why_not:
  ${missing[*]}
Run the install step once as root (su asks for the root password):
  su -c '$me $set_name'
then start this command again.
MSG
  exit 1
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
