#!/usr/bin/env bash
# Configures and builds Pelorin into build/ (or $PELORIN_BUILD_DIR): the engine and, unless
# PELORIN_DESKTOP=OFF, the desktop shell.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${PELORIN_BUILD_TYPE:-Release}" \
  -DPELORIN_DESKTOP="${PELORIN_DESKTOP:-ON}" "$@" >/dev/null
cmake --build "$build_dir"
