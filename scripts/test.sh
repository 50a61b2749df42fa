#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#
#   scripts/test.sh            the full run (what CI runs): the formatting check, ctest, the
#                              end-to-end suite, the web interface's whole test run, the sanitizer
#                              builds and a fuzzing pass
#   scripts/test.sh --quick    the fast loop: the formatting check, build, ctest and the web
#                              interface's unit tests (vitest), nothing else
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

"$root/scripts/setup.sh"
# C and C++ as .clang-format has them; fails fast, before anything is built.
"$root/scripts/format-check.sh"
"$root/scripts/build.sh"
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)"

if [ "$quick" -eq 1 ]; then
  "$root/scripts/ui-node-check.sh"
  cd "$root/ui"
  if ! npm ls --depth=0 >/dev/null 2>&1; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  fi
  npx vitest run
  exit 0
fi

# The end-to-end suite against the real executable, with outside MLLP clients.
PELORIN_BUILD_DIR="$build_dir" "$root/scripts/e2e.sh"

# The web interface: lint, types, build, unit tables, browser tests against the real engine.
PELORIN_BUILD_DIR="$build_dir" "$root/scripts/ui-test.sh"

# Sanitizer builds (AddressSanitizer + UndefinedBehaviorSanitizer over the whole suite with the
# desktop core, ThreadSanitizer over the threaded engine and desktop core tests) and a short,
# bounded fuzzing pass.
"$root/scripts/sanitize.sh"
"$root/scripts/fuzz.sh" 20
