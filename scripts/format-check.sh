#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format (Debian's, with the root's
# .clang-format) makes of it, and names the files. `scripts/format-check.sh --fix` formats them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One run over every file; each difference is reported as "<file>:<line>:<col>: error: ...".
if ! report="$(clang-format --dry-run --Werror "${files[@]}" 2>&1)"; then
  echo "format-check: not formatted with .clang-format (scripts/format-check.sh --fix):" >&2
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
