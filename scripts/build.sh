#!/usr/bin/env bash
# Configures and builds one of the presets of CMakePresets.json (default
# dev, into build/), passing any further arguments on to CMake's configure.
#   scripts/build.sh [PRESET] [CMAKE-ARGS...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-dev}
shift || true
cd "$top"
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset"
