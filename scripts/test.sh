#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)"

# The end-to-end suite against the real executable, with outside MLLP clients.
PELORIN_BUILD_DIR="$build_dir" "$root/scripts/e2e.sh"

# The web interface: lint, types, build, unit tables, browser tests against the real engine.
PELORIN_BUILD_DIR="$build_dir" "$root/scripts/ui-test.sh"

# Sanitizer builds (AddressSanitizer + UndefinedBehaviorSanitizer over the whole suite,
# ThreadSanitizer over the queue, MLLP and worker tests) and a short, bounded fuzzing pass.
"$root/scripts/sanitize.sh"
"$root/scripts/fuzz.sh" 20
