#!/usr/bin/env bash
# The web interface's whole test run: installs its packages when missing (from the lock file),
# lints, type-checks, builds and checks the built files, runs the unit tables, the browser tests
# against the real `pelorin`, and loads the built files in Chromium 102 (Qt 6.4's web engine).
# Arguments are passed on to Playwright (e.g. a test file name).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"
ui="$root/ui"

"$root/scripts/ui-node-check.sh"

cd "$ui"
if ! npm ls --depth=0 >/dev/null 2>&1; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi

if [ ! -x "$build_dir/engine/pelorin" ]; then
  PELORIN_BUILD_DIR="$build_dir" "$root/scripts/build.sh"
fi

step() { printf '\n== ui: %s\n' "$1"; }
step "lint";        npx eslint --max-warnings=0 .
step "type check";  npx tsc -b
step "build";       npm run --silent build
step "unit tests";  npx vitest run
step "browser tests (Chromium, real engine)"
PELORIN_EXECUTABLE="$build_dir/engine/pelorin" npx playwright test "$@"
step "Chromium 102 (Qt WebEngine)"
# Qt's own start-up chatter goes to a log that is shown only when the check fails.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
QTWEBENGINE_DISABLE_SANDBOX=1 xvfb-run -a /usr/bin/python3 tests/chromium102/check.py dist "$build_dir/engine/pelorin" \
  >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then cat "$log"; exit "$status"; fi
grep -a '^chromium102' "$log"
