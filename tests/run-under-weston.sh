#!/bin/sh
# Runs a test program on Qt's Wayland platform, under a headless Weston of its
# own: run-under-weston.sh PROGRAM [ARGUMENTS...]
# Exits 77 (skipped) where Weston is not installed.
command -v weston >/dev/null || { echo "SKIP: weston is not installed (scripts/install-deps.sh all)"; exit 77; }
runtime=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-weston.XXXXXX") || exit 1
chmod 700 "$runtime"
socket=zarvo-test
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket=$socket --idle-time=0 \
  >"$runtime/weston.log" 2>&1 &
weston=$!
# Weston is ready when its socket is there: at most 10 s.
tries=0
while [ ! -S "$runtime/$socket" ] && [ $tries -lt 100 ] && kill -0 $weston 2>/dev/null; do
  sleep 0.1
  tries=$((tries + 1))
done
if [ ! -S "$runtime/$socket" ]; then
  echo "weston did not come up:"; cat "$runtime/weston.log"
  kill $weston 2>/dev/null; wait $weston; rm -rf "$runtime"
  exit 1
fi
# A headless Weston has no seat, and Qt 6.4's Wayland input method support
# then crashes on the first key event (it asks the missing seat for its text
# input); the test types through Qt itself and needs no input method.
XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland QT_IM_MODULE=none "$@"
status=$?
kill $weston 2>/dev/null
wait $weston
rm -rf "$runtime"
exit $status
