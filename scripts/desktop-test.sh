#!/usr/bin/env bash
# The desktop window's tests: the inspectable test build of pelorin-desktop under Xvfb, in a
# private network namespace (the engine's default ports and the DevTools port are ours alone).
# Usage: desktop-test.sh [PELORIN_DESKTOP_INSPECTABLE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"
program="${1:-$build_dir/desktop/app/pelorin-desktop-inspectable}"
if [ ! -x "$program" ]; then
  echo "desktop-test: $program is not built (needs Qt 6 WebEngine and PELORIN_DESKTOP=ON)" >&2
  exit 1
fi
export PELORIN_TEST_ARTIFACTS="${PELORIN_TEST_ARTIFACTS:-$build_dir}"
run="xvfb-run -a -s '-screen 0 1600x1000x24' python3 '$root/tests/desktop/desktop_test.py' '$program'"
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c "ip link set lo up && $run"
fi
echo "desktop-test: no private network namespace here; using the shared loopback" >&2
exec bash -c "$run"
