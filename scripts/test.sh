#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. Its last
# line says how many CTest entries ran, passed, failed and were skipped, and
# why each was skipped (the first SKIP line of its output), and which test
# functions were skipped inside entries that passed and ran in no other
# entry either (a function that skips here and has an entry of its own in a
# network namespace did run); it exits non-zero when any entry failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" all
"$top/scripts/build.sh" dev
cd "$top"
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
status=0
ctest --preset dev -j "$(nproc)" | tee "$listing" || status=$?

# ctest's own lines give each entry's verdict; its log, each entry's output.
awk '
function name(line) {
    return match(line, /[A-Za-z_0-9]+::[A-Za-z_0-9]+\([^)]*\)/) ? substr(line, RSTART, RLENGTH) : line
}
function reason(line) {
    sub(/^SKIP *: */, "", line)
    sub(/^[A-Za-z_0-9]+::[A-Za-z_0-9]+\([^)]*\) */, "", line) # QtTest names the function first
    return line
}
function told(counts, r, out) {
    out = ""
    for (r in counts) out = out (out == "" ? "" : ", ") counts[r] " for \"" r "\""
    return out
}
FNR == NR {
    if (match($0, /Test +#[0-9]+: [^ ]+ /)) {
        split(substr($0, RSTART, RLENGTH), word, " ")
        ran++
        if ($0 ~ /\*\*\*Skipped/) skipped[word[3]] = 1
        else if ($0 ~ / Passed /) passed++
        else failed++
    }
    next
}
/^[0-9]+\/[0-9]+ Test: / { entry = $3; first = 1; next }
/^PASS/ { ranSomewhere[name($0)] = 1 }
/^SKIP/ {
    if (entry in skipped) {
        if (first) entrySkips[reason($0)]++
        first = 0
    } else {
        skippedName[++skips] = name($0)
        skippedWhy[skips] = reason($0)
    }
}
END {
    n = 0
    for (e in skipped) n++
    for (i = 1; i <= skips; i++) {
        if (skippedName[i] in ranSomewhere) continue
        functionSkips[skippedWhy[i]]++
        functions++
    }
    line = ran " entries: " passed + 0 " passed, " failed + 0 " failed, " n " skipped"
    if (n) line = line " (" told(entrySkips) ")"
    if (functions)
        line = line "; " functions (functions == 1 ? " test function" : " test functions") \
            " skipped inside passing entries (" told(functionSkips) ")"
    print line
}' "$listing" build/Testing/Temporary/LastTest.log
exit "$status"
