#!/usr/bin/env bash
# Installs what is missing, builds only what it runs, and starts it on the default
# configuration: the desktop application where a display is available (and the application is
# part of the build), otherwise the broker engine `pelorin`. Says which. Arguments go to the
# standalone broker (try --help); PELORIN_RUN=engine starts it even where there is a display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${PELORIN_BUILD_TYPE:-Release}" \
  -DPELORIN_DESKTOP="${PELORIN_DESKTOP:-ON}" >/dev/null

has_target() { cmake --build "$build_dir" --target help | grep -q "^$1:"; }

if [ "${PELORIN_RUN:-}" != engine ] && [ $# -eq 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] &&
  has_target pelorin-desktop; then
  # The engine executable too: the desktop installs it as the background service.
  cmake --build "$build_dir" --target pelorin-desktop pelorin
  echo "run: starting the desktop application ($build_dir/desktop/app/pelorin-desktop)" >&2
  if [ "$(id -u)" -eq 0 ]; then
    # The web engine's sandbox does not run as root.
    export QTWEBENGINE_DISABLE_SANDBOX=1
  fi
  exec "$build_dir/desktop/app/pelorin-desktop"
fi

cmake --build "$build_dir" --target pelorin
echo "run: starting the standalone broker ($build_dir/engine/pelorin)" >&2
exec "$build_dir/engine/pelorin" "$@"
