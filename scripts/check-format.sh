#!/usr/bin/env bash
# Fails when a C++ source of ours differs from what clang-format (with
# .clang-format) makes of it; prints what differs. Run with --fix to format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
