#!/usr/bin/env bash
# Builds and runs the test suite under sanitizers; exits non-zero on any test failure or finding.
#  1. AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite, through ctest (build-asan).
#  2. ThreadSanitizer: the tests of the threaded modules - net (the listener), queue, server
#     (MLLP) and worker - and of the engine object (build-tsan); PELORIN_TSAN_MODULES="net
#     queue server worker service_engine" names them (test programs whose names begin so).
# Benchmarks are not built here. Build folders: $PELORIN_ASAN_BUILD_DIR, $PELORIN_TSAN_BUILD_DIR.
# Tests run $(nproc) at a time unless PELORIN_TEST_JOBS says otherwise (on a shared machine);
# CMAKE_BUILD_PARALLEL_LEVEL bounds the build as usual.
#
#   scripts/sanitize.sh [asan] [tsan]      (default: both)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
asan_dir="${PELORIN_ASAN_BUILD_DIR:-$root/build-asan}"
tsan_dir="${PELORIN_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${PELORIN_TEST_JOBS:-$(nproc)}"

runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(asan tsan)
for run in "${runs[@]}"; do
  case "$run" in
    asan | tsan) ;;
    *) echo "usage: scripts/sanitize.sh [asan] [tsan]" >&2; exit 2 ;;
  esac
done
wants() { [[ " ${runs[*]} " == *" $1 "* ]]; }

"$root/scripts/setup.sh"

configure() {  # build-dir sanitizers
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE="$2" \
    -DPELORIN_BUILD_BENCH=OFF >/dev/null
}

if wants asan; then
echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer, whole test suite"
configure "$asan_dir" address,undefined
cmake --build "$asan_dir"
(
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  cd "$asan_dir"
  # Two tests use up every file descriptor of their process to provoke an accept error. The
  # sanitizer runtime needs a descriptor (a pipe) to check that memory is readable, so while
  # none is left UBSan reports every virtual call as made on an invalid object: a finding of the
  # runtime, not of our code. They run in the normal build.
  starved='^(ApiServerTest\.AcceptErrorPausesAndRecovers|TcpServer\.PausesAfterAFailedAccept)$'
  ctest --output-on-failure --parallel "$jobs" -E "$starved"
)
fi
wants tsan || exit 0

echo "sanitize: ThreadSanitizer, listener, queue, server, worker and engine object tests"
configure "$tsan_dir" thread
# Only the test programs of the threaded modules (queue_test, server_mllp_test, worker_*...).
modules="${PELORIN_TSAN_MODULES:-net queue server worker service_engine}"
mapfile -t tsan_tests < <(cmake --build "$tsan_dir" --target help |
  sed -n "s/^\(\(${modules// /\\|}\)[a-z_]*_test\): .*/\1/p" | sort)
if [ ${#tsan_tests[@]} -eq 0 ]; then
  echo "sanitize: no queue, server or worker tests in the tree yet; ThreadSanitizer run skipped"
  exit 0
fi
cmake --build "$tsan_dir" --target "${tsan_tests[@]}"
(
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  if [ -f "$root/scripts/tsan.supp" ]; then
    TSAN_OPTIONS+=":suppressions=$root/scripts/tsan.supp"
  fi
  cd "$tsan_dir"
  # ctest names are the gtest names (Suite.Test, Prefix/Suite.Test/Param): select the suites
  # these programs hold. Programs not built here show in ctest only as <name>_NOT_BUILT.
  suites="$(for t in "${tsan_tests[@]}"; do "engine/tests/$t" --gtest_list_tests; done |
    awk '/^[^ ]/ {sub(/\.$/, "", $1); print $1}' | sort -u | sed 's/[][().*+?^$|\\]/\\&/g' |
    paste -sd '|')"
  regex="^(${suites})\\."
  ctest --output-on-failure --parallel "$jobs" -R "$regex"
)
