#!/usr/bin/env bash
# Installs what is missing, builds only what it runs, and starts it on the default
# configuration: the desktop application where a display is available (and the application is
# part of the build), otherwise the broker engine `pelorin`. Any arguments are passed on to the
# program (try --help). PELORIN_RUN=engine starts the engine even where there is a display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${PELORIN_BUILD_TYPE:-Release}" \
  -DPELORIN_DESKTOP="${PELORIN_DESKTOP:-ON}" >/dev/null

has_target() { cmake --build "$build_dir" --target help | grep -q "^$1:"; }

if [ "${PELORIN_RUN:-}" != engine ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] &&
  has_target pelorin-desktop; then
  cmake --build "$build_dir" --target pelorin-desktop
  exec "$build_dir/desktop/app/pelorin-desktop" "$@"
fi
cmake --build "$build_dir" --target pelorin
exec "$build_dir/engine/pelorin" "$@"
