#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" all
"$top/scripts/build.sh" dev
cd "$top"
ctest --preset dev -j "$(nproc)"
