#!/usr/bin/env bash
# Runs the end-to-end suite (tests/e2e) against the real `pelorin` executable: installs what it
# needs, builds if needed, and exits non-zero on any failure. Arguments select tests by name.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
# Node.js may come from elsewhere than Debian (with its own npm); Debian's npm only if none.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# A no-op when the build is current.
"$root/scripts/build.sh"

# The npm client, exactly as locked; no install scripts run.
node_dir="$root/tests/e2e/node"
if ! (cd "$node_dir" && npm ls --omit=dev >/dev/null 2>&1); then
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

PELORIN_EXECUTABLE="$build_dir/engine/pelorin" exec python3 "$root/tests/e2e/run.py" "$@"
