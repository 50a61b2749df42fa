#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for a bounded time over its kept corpus and regression inputs. Exits non-zero on any
# crash, leak, timeout or out-of-memory; prints the executions per target.
#
#   scripts/fuzz.sh [seconds-per-target]      (default 30)
#
# New inputs found during a run go to a scratch folder, not into fuzz/corpus: keep one by hand
# only when it adds something. A crashing input is written to $build_dir/artifacts/; once the
# fault is fixed, copy it into fuzz/regressions/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${PELORIN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi

"$root/scripts/setup.sh"
# Tests and benchmarks stay out, and only the fuzz targets and the libraries they link are
# compiled (not the whole engine).
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_FUZZ=ON \
  -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build_dir/artifacts"

targets=()
for exe in "$build_dir"/fuzz/*_fuzz; do
  [ -x "$exe" ] && targets+=("$(basename "$exe")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi

failed=()
summary=()
for target in "${targets[@]}"; do
  dirs=("$scratch/$target")
  mkdir -p "$scratch/$target"
  for d in "$root/fuzz/corpus/$target" "$root/fuzz/regressions/$target"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
           -artifact_prefix="$build_dir/artifacts/$target-")
  [ -f "$root/fuzz/$target.dict" ] && options+=(-dict="$root/fuzz/$target.dict")
  echo "fuzz: $target for ${seconds}s"
  log="$scratch/$target.log"
  if "$build_dir/fuzz/$target" "${options[@]}" "${dirs[@]}" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$target")
    tail -n 60 "$log" >&2
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  summary+=("$(printf '%-22s %-7s %12s executions' "$target" "$status" "${runs:-?}")")
done

echo "fuzz: executions per target (${seconds}s each)"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]} (inputs in $build_dir/artifacts/)" >&2
  exit 1
fi
