#!/usr/bin/env bash
# Builds the Debian packages from a fresh release tree in build-pkg/, checks
# the desktop entry and metainfo the client's carries, installs it with
# apt-get, starts the installed client once, and removes the package again.
# Then zarvo-bridge's package through its whole life: installed, upgraded
# over itself, removed and purged, with its unit checked by systemd-analyze
# verify and nothing of it left at the end. Any failure ends the script with
# a non-zero status. Needs root (apt-get); installs what it needs first, so
# it also runs on a fresh Debian 12.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-pkg"
app_id=io.zarvo.AsciiClient
package=zarvo-ascii-client
bridge_package=zarvo-bridge

fail() { echo "package-check: $*" >&2; exit 1; }
step() { echo "=== $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root, to install and remove the package"
for p in "$package" "$bridge_package"; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv "not-installed"; then
    fail "$p is installed (or its configuration is left), and this check would remove it: purge it first"
  fi
done

# The compiler, CMake, Ninja, Qt and the bridge's libraries.
"$top/scripts/install-deps.sh" run
# dpkg-shlibdeps (dpkg-dev) computes the package's dependencies, and CPack
# recognises the binaries with file(1); without file CPack silently writes a
# package with no Depends at all.
needed=()
command -v dpkg-shlibdeps >/dev/null || needed+=(dpkg-dev)
command -v file >/dev/null || needed+=(file)
command -v desktop-file-validate >/dev/null || needed+=(desktop-file-utils)
command -v appstreamcli >/dev/null || needed+=(appstream)
# systemd-analyze checks the bridge's unit, and with man that the manual its
# Documentation= names is installed.
command -v systemd-analyze >/dev/null || needed+=(systemd)
command -v man >/dev/null || needed+=(man-db)
# Where the unit goes (systemd.pc, which the systemd package holds on Debian
# 12), and what Debian's maintainers check a package with.
command -v pkg-config >/dev/null || needed+=(pkg-config)
command -v lintian >/dev/null || needed+=(lintian)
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
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$bridge_package" >/dev/null || status=1
    rm -f /etc/zarvo/bridge.toml
    rmdir /etc/zarvo 2>/dev/null || true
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
         usr/share/man/man1/zarvo-ctl.1.gz usr/share/man/man1/zarvo-device-sim.1.gz \
         usr/share/man/man1/zarvo-ascii-client.1.gz usr/share/bash-completion/completions/zarvo-ctl \
         usr/share/doc/zarvo-ascii-client/copyright \
         "usr/share/applications/$app_id.desktop" \
         "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
         "usr/share/metainfo/$app_id.metainfo.xml"; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
# Built with Debian's hardening flags: compiled with them (lintian tells a
# call that _FORTIFY_SOURCE left unchecked), and linked for immediate
# binding (full RELRO).
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wl,-z,now; do
  grep -qF -- "$flag" "$build/build.ninja" || fail "the package build does not use $flag (dpkg-buildflags)"
done
for b in usr/bin/zarvo-ascii-client usr/bin/zarvo-device-sim usr/bin/zarvo-ctl; do
  readelf -d "$root/$b" | grep -qE 'BIND_NOW|FLAGS.*NOW' || fail "/$b is not linked with -z now"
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
DEBIAN_FRONTEND=noninteractive apt-get install -y "$work/$(basename "$deb")"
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
[[ $depends == *libmicrohttpd12* ]] || fail "the bridge's Depends lacks libmicrohttpd12 (its /metrics): '$depends'"
[[ $depends == *init-system-helpers* ]] || fail "the bridge's Depends lacks init-system-helpers (deb-systemd-helper): '$depends'"
[[ $depends != *libqt6* ]] || fail "the bridge depends on Qt: '$depends'"
bridge_root="$work/bridge-root"
dpkg-deb --extract "$bridge_deb" "$bridge_root"
# The unit's folder as systemd.pc gives it, as the build asked it; without
# systemd.pc the build falls back to PREFIX/lib/systemd/system.
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
unit_dir=${unit_dir:-/usr/lib/systemd/system}
unit=${unit_dir#/}/zarvo-bridge.service
doc=usr/share/doc/zarvo-bridge
for f in usr/bin/zarvo-bridge "$unit" usr/share/man/man8/zarvo-bridge.8.gz etc/zarvo/bridge.toml.example \
         "$doc/copyright" "$doc/changelog.Debian.gz" "$doc/fleet.md.gz"; do
  [ -f "$bridge_root/$f" ] || fail "the bridge's package lacks /$f"
done
[ ! -e "$bridge_root/usr/bin/zarvo-ascii-client" ] || fail "the bridge's package holds the client"
# Debian compresses changelogs, manuals and documents over 4 KiB, never the
# copyright file.
uncompressed=$(find "$bridge_root/usr/share/doc" "$bridge_root/usr/share/man" -type f ! -name '*.gz' ! -name copyright -size +4k)
[ -z "$uncompressed" ] || fail "uncompressed documents in the package: $uncompressed"
gzip -t "$bridge_root/$doc/changelog.Debian.gz" "$bridge_root/$doc/fleet.md.gz"
zcat "$bridge_root/$doc/changelog.Debian.gz" | head -n 1 | grep -qF "zarvo-bridge ($(dpkg-deb --field "$bridge_deb" Version))" ||
  fail "changelog.Debian.gz does not start with this version"
control="$work/bridge-control"
dpkg-deb --control "$bridge_deb" "$control"
for s in postinst prerm postrm; do
  [ -x "$control/$s" ] || fail "the bridge's package lacks an executable $s"
  sh -n "$control/$s" || fail "$s is not valid sh"
done
grep -qxF /etc/zarvo/bridge.toml.example "$control/conffiles" || fail "/etc/zarvo/bridge.toml.example is not a conffile"

# Outside the package the unit must name the program where that install put
# it (the prefix is only known when installing), go where systemd looks for
# a /usr/local unit (systemd.pc with rootprefix=/usr/local, handed to the
# build's cache variable), and name the configuration the bridge reads by
# default.
stage="$work/usr-local"
local_unit_dir=$(pkg-config --define-variable=rootprefix=/usr/local --variable=systemdsystemunitdir systemd 2>/dev/null ||
  echo /usr/local/lib/systemd/system)
cmake -S "$top" -B "$build" -DZARVO_SYSTEMD_UNIT_DIR="$local_unit_dir" >/dev/null
DESTDIR="$stage" cmake --install "$build" --prefix /usr/local --component bridge >/dev/null
cmake -S "$top" -B "$build" -UZARVO_SYSTEMD_UNIT_DIR >/dev/null
local_unit="$stage$local_unit_dir/zarvo-bridge.service"
[ -f "$local_unit" ] || fail "after cmake --install --prefix /usr/local there is no $local_unit_dir/zarvo-bridge.service"
local_exec=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$local_unit")
[ "$local_exec" = /usr/local/bin/zarvo-bridge ] && [ -x "$stage$local_exec" ] ||
  fail "after cmake --install --prefix /usr/local the unit's ExecStart is '$local_exec'"
default_config=$("$stage$local_exec" --help | sed -n 's/.*--config FILE.*(default \(.*\))$/\1/p')
config_dir=$(dirname "$default_config")
grep -qxF "ExecStart=$local_exec --config $default_config" "$local_unit" &&
  grep -qxF "ConditionPathExists=$default_config" "$local_unit" && grep -qxF "ReadOnlyPaths=$config_dir" "$local_unit" ||
  fail "the /usr/local unit's configuration paths are not the bridge's default, $default_config"
[ -f "$stage$config_dir/bridge.toml.example" ] || fail "the example is not in $config_dir, beside the bridge's default"
echo "cmake --install --prefix /usr/local: $local_unit_dir/zarvo-bridge.service, ExecStart=$local_exec --config $default_config, installed"

# The second version, to upgrade to: the same files under a higher version,
# with a line added to the example so that the upgrade visibly replaces an
# unchanged conffile.
version=$(dpkg-deb --field "$bridge_deb" Version)
next="$version+check"
next_tree="$work/next"
dpkg-deb --raw-extract "$bridge_deb" "$next_tree"
sed -i "s/^Version: .*/Version: $next/" "$next_tree/DEBIAN/control"
echo "# $next" >>"$next_tree/etc/zarvo/bridge.toml.example"
(cd "$next_tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
next_deb="$work/${bridge_package}_${next}_$(dpkg-deb --field "$bridge_deb" Architecture).deb"
dpkg-deb --root-owner-group --build "$next_tree" "$next_deb" >/dev/null
dpkg --compare-versions "$next" gt "$version" || fail "$next is not higher than $version"

# What systemd's configuration holds before, to find what the package left.
wants=/etc/systemd/system/multi-user.target.wants/zarvo-bridge.service
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled
dangling() { find /etc/systemd -xtype l 2>/dev/null | sort; }
dangling >"$work/dangling.before"

step "installing the bridge"
cp "$bridge_deb" "$work/"
DEBIAN_FRONTEND=noninteractive apt-get install -y "$work/$(basename "$bridge_deb")"
bridge_installed=yes
dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$bridge_package"
if ldd /usr/bin/zarvo-bridge | grep -F "not found"; then
  fail "zarvo-bridge misses a library the package does not depend on"
fi
/usr/bin/zarvo-bridge --version
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "/$unit")
[ -x "$exec_start" ] || fail "the unit's ExecStart=$exec_start is not an installed program"
/usr/bin/zarvo-bridge --check-config /etc/zarvo/bridge.toml.example
# verify prints nothing for a clean unit; its status alone would pass warnings.
out=$(systemd-analyze verify "/$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
echo "systemd-analyze verify: no findings"
systemd-analyze security --offline=yes "/$unit" | tail -n 1
# Installing enables nothing: the administrator does, after writing the
# configuration. deb-systemd-helper has noted the link enabling makes, for
# purge.
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "installing enabled the service"
grep -qF "$wants" "$dsh_state/zarvo-bridge.service.dsh-also" ||
  fail "deb-systemd-helper has no record of $wants, so purge would leave it"

step "the administrator's configuration, and enabling the service"
printf '# the administrator'"'"'s\n' >"$work/admin-line"
cat "$work/admin-line" /etc/zarvo/bridge.toml.example >/etc/zarvo/bridge.toml
systemctl enable zarvo-bridge.service
[ -L "$wants" ] || fail "systemctl enable made no $wants"

step "upgrading the bridge to $next"
DEBIAN_FRONTEND=noninteractive apt-get install -y "$next_deb"
[ "$(dpkg-query -W -f='${Version}' "$bridge_package")" = "$next" ] || fail "the upgrade did not install $next"
tail -n 1 /etc/zarvo/bridge.toml.example | grep -qxF "# $next" || fail "the upgrade kept the old, unchanged example"
head -n 1 /etc/zarvo/bridge.toml | cmp -s - "$work/admin-line" || fail "the upgrade changed /etc/zarvo/bridge.toml"
[ -L "$wants" ] && [ -e "$wants" ] || fail "the upgrade disabled the service"
if [ -d /run/systemd/system ]; then
  # try-restart restarts only a running service; this one was never started.
  ! systemctl --quiet is-active zarvo-bridge.service || fail "the upgrade started the service"
else
  echo "systemd is not running here (no /run/systemd/system): daemon-reload, try-restart and stop are skipped by the scripts, as dh_installsystemd's are"
fi

step "removing the bridge"
DEBIAN_FRONTEND=noninteractive apt-get remove -y "$bridge_package"
[ ! -e /usr/bin/zarvo-bridge ] || fail "/usr/bin/zarvo-bridge is still there after removal"
[ ! -e "/$unit" ] || fail "/$unit is still there after removal"
[ -f /etc/zarvo/bridge.toml.example ] || fail "removal (not purge) took the conffile"
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$bridge_package")" = "rc " ] || fail "the package is not in state rc after removal"

step "purging the bridge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y "$bridge_package"
bridge_installed=no
[ ! -L "$wants" ] || fail "purge left $wants -> $(readlink "$wants")"
# Only the administrator's own file, which no package owns, may be left.
left=$(find /etc /usr /var/lib/systemd /var/lib/dpkg/info ! -path /etc/zarvo/bridge.toml \( -name '*zarvo-bridge*' -o -path '/etc/zarvo/*' \) -print)
[ -z "$left" ] || fail "purge left: $left"
dangling >"$work/dangling.after"
new_dangling=$(comm -13 "$work/dangling.before" "$work/dangling.after")
[ -z "$new_dangling" ] || fail "purge left dangling links: $new_dangling"
dpkg-query -W -f='${db:Status-Abbrev}' "$bridge_package" 2>/dev/null | grep -q '^i' && fail "$bridge_package is still known to dpkg"
rm /etc/zarvo/bridge.toml
rmdir /etc/zarvo
echo "purge left nothing of the package: no unit, no link, no record, only the administrator's bridge.toml"

step "lintian"
# Every error and warning fails; what is overridden says why in the
# packages' lintian overrides, and the informational tags that remain are
# explained in docs/packaging.md.
lintian --display-info --pedantic --tag-display-limit 0 --fail-on error,warning "${debs[0]}" "$bridge_deb" ||
  fail "lintian found errors or warnings"
echo "package-check: all passed"
