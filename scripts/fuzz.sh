#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# for SECONDS (default 30) on a scratch copy of its kept corpus, so that the
# inputs a run discovers never end up in the repository by accident.
# Exits non-zero if any target finds a crash, a failed check, a timeout or a
# memory blow-up; the offending input is kept under build-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
case "$seconds" in
  '' | *[!0-9]* | 0) echo "usage: $0 [SECONDS]  (a whole number above 0)" >&2; exit 2 ;;
esac

targets=(fuzz_reply fuzz_intconv fuzz_request)
dir="$top/build-fuzz"

(cd "$top" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --target "${targets[@]}")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Stop at the first UBSan report and symbolize stacks when llvm-symbolizer is there.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for t in "${targets[@]}"; do
  corpus="$scratch/$t"
  mkdir -p "$corpus"
  cp "$top/fuzz/corpus/$t/"* "$corpus/"
  findings="$dir/findings/$t"
  mkdir -p "$findings"
  echo "=== $t: $seconds s on $(ls "$corpus" | wc -l) seed inputs"
  if ! "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus"; then
    failed+=("$t")
    echo "=== $t: FINDING, input kept in $findings/" >&2
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "=== all fuzz targets ran $seconds s without a finding"
