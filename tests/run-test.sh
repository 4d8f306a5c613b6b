#!/usr/bin/env bash
# Runs one QtTest program (or some of its functions) for CTest:
#
#   run-test.sh [--netns | --netns-resolver] PROGRAM [ARGUMENTS...]
#
# --netns runs it inside a network namespace of its own with nothing but
# loopback (ZARVO_OWN_NETNS=1): made as root with `unshare --net`, and as
# another user inside a user namespace of their own, where the kernel allows
# one. --netns-resolver adds a mount namespace in which /etc/resolv.conf
# names 127.0.0.1 as the only name server (ZARVO_OWN_RESOLVER=1), so that the
# test can be the name server, and /etc/hosts gives device.both the addresses
# ::1 and 127.0.0.1.
#
# Exits 77, CTest's "skipped", when no namespace can be made (saying why,
# in unshare's own words) and when every function the program ran was
# skipped (QtTest's SKIP lines above say why); QtTest alone would exit 0 and
# CTest would count the entry as passed.
set -uo pipefail

flags=()
setup="ip link set lo up"
case ${1-} in
--netns)
    flags=(--net)
    shift
    ;;
--netns-resolver)
    flags=(--net --mount)
    # unshare makes the new mounts private: the binds are seen by the test
    # alone. Their files stay until the test has ended, so that a test can
    # bind its own over them (a bind over a deleted file fails).
    files=$(mktemp -d)
    trap 'rm -rf "$files"' EXIT
    echo "nameserver 127.0.0.1" >"$files/resolv.conf"
    # And a name with an IPv6 and an IPv4 address, for dialing both.
    printf '127.0.0.1 localhost\n::1 device.both\n127.0.0.1 device.both\n' >"$files/hosts"
    setup="$setup && mount --bind $files/resolv.conf /etc/resolv.conf && mount --bind $files/hosts /etc/hosts"
    export ZARVO_OWN_RESOLVER=1
    shift
    ;;
esac

if ((${#flags[@]})); then
    if as_root=$(unshare "${flags[@]}" true 2>&1); then
        :
    elif as_user=$(unshare --user --map-root-user "${flags[@]}" true 2>&1); then
        # Root of a user namespace of its own, which owns the new network
        # (and mount) namespace; a mount there never reaches the machine's.
        flags=(--user --map-root-user "${flags[@]}")
    else
        echo "SKIP: no namespace of its own: unshare ${flags[*]}: ${as_root#unshare: }; unshare --user: ${as_user#unshare: }"
        exit 77
    fi
    export ZARVO_OWN_NETNS=1
    set -- unshare "${flags[@]}" sh -c "$setup && exec \"\$@\"" sh "$@"
fi

log=$(mktemp)
trap 'rm -rf "$log" ${files:+"$files"}' EXIT
"$@" 2>&1 | tee "$log"
code=${PIPESTATUS[0]}
# One reader of the whole log, no pipe: with pipefail, a `grep -q` that stops
# at its first match would fail the grep feeding it (SIGPIPE) on a long log,
# and an entry that passed would count as skipped.
ranOne() {
    awk '/^PASS / && !/::(initTestCase|cleanupTestCase)\(\)/ { found = 1 } END { exit !found }' "$log"
}
if ((code == 0)) && grep -q '^SKIP ' "$log" && ! ranOne; then
    exit 77
fi
exit "$code"
