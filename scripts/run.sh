#!/usr/bin/env bash
# Installs what is missing, builds, and starts Pelorin: the desktop application when a display is
# available (and it was built), else the standalone broker on its default configuration. Says
# which. Arguments go to the standalone broker (try --help); PELORIN_RUN=engine forces it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
"$root/scripts/build.sh"

desktop="$build_dir/desktop/app/pelorin-desktop"
if [ "${PELORIN_RUN:-}" != "engine" ] && [ $# -eq 0 ] && [ -x "$desktop" ] \
   && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "run: starting the desktop application ($desktop)" >&2
  if [ "$(id -u)" -eq 0 ]; then
    # The web engine's sandbox does not run as root.
    export QTWEBENGINE_DISABLE_SANDBOX=1
  fi
  exec "$desktop"
fi

if [ ! -x "$build_dir/engine/pelorin" ]; then
  echo "run: the pelorin executable is not built" >&2
  exit 1
fi
echo "run: no display (or PELORIN_RUN=engine); starting the standalone broker ($build_dir/engine/pelorin)" >&2
exec "$build_dir/engine/pelorin" "$@"
