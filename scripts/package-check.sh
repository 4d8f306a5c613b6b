#!/usr/bin/env bash
# Builds the Debian packages from a fresh release tree in build-pkg/, checks
# the desktop entry and metainfo the client's carries, installs it with
# apt-get, starts the installed client once, and removes the package again;
# then the same for zarvo-bridge's package, whose systemd unit must pass
# systemd-analyze verify. Any failure ends
# the script with a non-zero status. Needs root (apt-get); CI runs it after
# scripts/install-deps.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-pkg"
app_id=io.zarvo.AsciiClient
package=zarvo-ascii-client
bridge_package=zarvo-bridge

fail() { echo "package-check: $*" >&2; exit 1; }
step() { echo "=== $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root, to install and remove the package"

# dpkg-shlibdeps (dpkg-dev) computes the package's dependencies, and CPack
# recognises the binaries with file(1); without file CPack silently writes a
# package with no Depends at all.
needed=()
command -v dpkg-shlibdeps >/dev/null || needed+=(dpkg-dev)
command -v file >/dev/null || needed+=(file)
# systemd-analyze checks the bridge's unit, and with man that the manual its
# Documentation= names is installed.
command -v systemd-analyze >/dev/null || needed+=(systemd)
command -v man >/dev/null || needed+=(man-db)
if [ ${#needed[@]} -gt 0 ]; then
  step "installing what packaging needs: ${needed[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${needed[@]}"
fi

work=$(mktemp -d)
installed=no
bridge_installed=no
client=
cleanup() {
  status=$?
  [ -n "$client" ] && kill -KILL "$client" 2>/dev/null || true
  if [ "$installed" = yes ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$package" >/dev/null || status=1
  fi
  if [ "$bridge_installed" = yes ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$bridge_package" >/dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

step "a fresh release tree in build-pkg/"
rm -rf "$build"
# The flags the tests run with, and no tests, benchmarks or fuzzers; CPack
# strips the symbols, so they cost no size.
"$top/scripts/build.sh" package

step "the Debian package"
(cd "$build" && cpack -G DEB)
debs=("$build"/${package}_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one ${package}_*.deb in $build"
deb=${debs[0]}
dpkg-deb --info "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libqt6widgets6* ]] || fail "Depends lacks Qt, so dpkg-shlibdeps did not run: '$depends'"
recommends=$(dpkg-deb --field "$deb" Recommends)
[[ $recommends == *qt6-wayland* ]] || fail "Recommends lacks qt6-wayland: '$recommends'"
[[ $recommends == *bash-completion* ]] || fail "Recommends lacks bash-completion: '$recommends'"

step "desktop entry and metainfo, as the package carries them"
root="$work/root"
dpkg-deb --extract "$deb" "$root"
for f in usr/bin/zarvo-ascii-client usr/bin/zarvo-device-sim usr/bin/zarvo-ctl \
         usr/share/man/man1/zarvo-ctl.1.gz usr/share/bash-completion/completions/zarvo-ctl \
         usr/share/doc/zarvo-ascii-client/copyright \
         "usr/share/applications/$app_id.desktop" \
         "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
         "usr/share/metainfo/$app_id.metainfo.xml"; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
# desktop-file-validate prints nothing for a clean file, and hints and
# warnings would still leave its status at 0.
out=$(desktop-file-validate "$root/usr/share/applications/$app_id.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
echo "desktop-file-validate: no findings"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml"
# The tree check also ties the metainfo to its desktop entry.
appstreamcli validate-tree --no-net "$root"

step "installing it"
# apt's download sandbox user must be able to read the file.
chmod 755 "$work"
cp "$deb" "$work/"
DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$work/$(basename "$deb")"
installed=yes
dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$package"
[ -x /usr/bin/zarvo-ascii-client ] || fail "/usr/bin/zarvo-ascii-client is not installed"
if ldd /usr/bin/zarvo-ascii-client /usr/bin/zarvo-device-sim /usr/bin/zarvo-ctl | grep -F "not found"; then
  fail "an installed binary misses a library the package does not depend on"
fi
/usr/bin/zarvo-device-sim --version
/usr/bin/zarvo-ctl --version

step "starting the installed client"
# The client reads no command line and has no quit shortcut, and the offscreen
# platform has no window manager to close its window, so it is ended the way a
# session ends it: SIGTERM. Qt installs no handler for it, so the process dies
# of that signal (status 143). A crash dies of another signal, and an early
# exit ends before the signal is sent; both fail the check.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
  /usr/bin/zarvo-ascii-client >"$work/client.out" 2>"$work/client.err" </dev/null &
client=$!
sleep 2
kill -0 "$client" 2>/dev/null || { cat "$work/client.err" >&2; fail "the client did not stay up for 2 s"; }
kill -TERM "$client"
status=0
wait "$client" || status=$?
client=
[ "$status" -eq 143 ] || { cat "$work/client.err" >&2; fail "the client ended with status $status, not by our SIGTERM"; }
# The offscreen platform itself notes, once per window, that it cannot pass
# size hints on; that line is the platform's, anything else is the client's.
unexpected=$(cat "$work/client.err" "$work/client.out" | grep -vxF "This plugin does not support propagateSizeHints()" || true)
[ -z "$unexpected" ] || fail "the client wrote: $unexpected"
echo "the client stayed up for 2 s, wrote nothing, and ended on SIGTERM"

step "removing it"
DEBIAN_FRONTEND=noninteractive apt-get remove -y "$package"
installed=no
[ ! -e /usr/bin/zarvo-ascii-client ] || fail "/usr/bin/zarvo-ascii-client is still there after removal"
step "the bridge's package"
bridge_debs=("$build"/${bridge_package}_*.deb)
[ ${#bridge_debs[@]} -eq 1 ] && [ -f "${bridge_debs[0]}" ] || fail "expected one ${bridge_package}_*.deb in $build"
bridge_deb=${bridge_debs[0]}
dpkg-deb --info "$bridge_deb"
depends=$(dpkg-deb --field "$bridge_deb" Depends)
[[ $depends == *libmosquitto1* ]] || fail "the bridge's Depends lacks libmosquitto1: '$depends'"
[[ $depends != *libqt6* ]] || fail "the bridge depends on Qt: '$depends'"
bridge_root="$work/bridge-root"
dpkg-deb --extract "$bridge_deb" "$bridge_root"
unit=usr/lib/systemd/system/zarvo-bridge.service
for f in usr/bin/zarvo-bridge "$unit" usr/share/man/man8/zarvo-bridge.8.gz \
         usr/share/doc/zarvo-bridge/copyright usr/share/doc/zarvo-bridge/examples/bridge.toml \
         usr/share/doc/zarvo-bridge/fleet.md; do
  [ -f "$bridge_root/$f" ] || fail "the bridge's package lacks /$f"
done
[ ! -e "$bridge_root/usr/bin/zarvo-ascii-client" ] || fail "the bridge's package holds the client"

step "installing the bridge"
cp "$bridge_deb" "$work/"
DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall "$work/$(basename "$bridge_deb")"
bridge_installed=yes
dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$bridge_package"
if ldd /usr/bin/zarvo-bridge | grep -F "not found"; then
  fail "zarvo-bridge misses a library the package does not depend on"
fi
/usr/bin/zarvo-bridge --version
/usr/bin/zarvo-bridge --check-config /usr/share/doc/zarvo-bridge/examples/bridge.toml
# verify prints nothing for a clean unit; its status alone would pass warnings.
out=$(systemd-analyze verify "/$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
echo "systemd-analyze verify: no findings"
systemd-analyze security --offline=yes "/$unit" | tail -n 1

step "removing the bridge"
DEBIAN_FRONTEND=noninteractive apt-get remove -y "$bridge_package"
bridge_installed=no
[ ! -e /usr/bin/zarvo-bridge ] || fail "/usr/bin/zarvo-bridge is still there after removal"
echo "package-check: all passed"
