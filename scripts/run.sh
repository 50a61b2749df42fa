#!/usr/bin/env bash
# Installs what is missing, builds, and starts the broker on its default configuration.
# Any arguments are passed on to the broker (try --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
if [ ! -x "$build_dir/engine/pelorin" ]; then
  echo "run: the pelorin executable is not built yet; only the engine library and its tests exist so far." >&2
  exit 1
fi
exec "$build_dir/engine/pelorin" "$@"
