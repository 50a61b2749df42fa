#!/usr/bin/env bash
# Builds and runs the tests under sanitizers; exits non-zero on any test failure or finding.
# Both builds have the desktop shell's Qt-free core and its tests (PELORIN_DESKTOP=ON) but not
# the Qt application nor the web interface (PELORIN_DESKTOP_APP=OFF, PELORIN_EMBED_UI=OFF: the
# desktop carries its placeholder page). Benchmarks are not built.
#  1. AddressSanitizer + UndefinedBehaviorSanitizer (build-asan): the whole ctest suite, that is
#     the engine's tests and every desktop core and context test (ctest label "desktop").
#  2. ThreadSanitizer (build-tsan): the test programs of the threaded parts only, chosen by
#     program name (not by file), and only those are built:
#     - engine programs whose names begin with net, queue, server, worker or service_engine
#       (the listener, the queue, MLLP, the workers, the engine object);
#     - the desktop programs desktop_<word>_test for the words command_table (the task pool),
#       shell, startup (the start-up task and the engine slot), reset (the engine slot's stop
#       and restart) and service_control.
#     PELORIN_TSAN_MODULES and PELORIN_TSAN_DESKTOP replace these two lists. Each desktop word
#     must name a program, so a renamed test cannot drop out of the run unnoticed.
# Build folders: $PELORIN_ASAN_BUILD_DIR, $PELORIN_TSAN_BUILD_DIR.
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
    -DPELORIN_BUILD_BENCH=OFF -DPELORIN_DESKTOP=ON -DPELORIN_DESKTOP_APP=OFF \
    -DPELORIN_EMBED_UI=OFF >/dev/null
}

if wants asan; then
echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer, whole test suite with the desktop core"
configure "$asan_dir" address,undefined
cmake --build "$asan_dir"
(
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  cd "$asan_dir"
  if ! ctest -N -L '^desktop$' | grep -q '^Total Tests: [1-9]'; then
    echo "sanitize: the desktop core's tests are missing from $asan_dir" >&2
    exit 1
  fi
  # Two tests use up every file descriptor of their process to provoke an accept error. The
  # sanitizer runtime needs a descriptor (a pipe) to check that memory is readable, so while
  # none is left UBSan reports every virtual call as made on an invalid object: a finding of the
  # runtime, not of our code. They run in the normal build.
  starved='^(ApiServerTest\.AcceptErrorPausesAndRecovers|TcpServer\.PausesAfterAFailedAccept)$'
  ctest --output-on-failure --parallel "$jobs" -E "$starved"
)
fi
wants tsan || exit 0

echo "sanitize: ThreadSanitizer, threaded engine and desktop core tests"
configure "$tsan_dir" thread
programs="$(cmake --build "$tsan_dir" --target help | sed -n 's/^\([a-z0-9_]*_test\): .*/\1/p' | sort)"
modules="${PELORIN_TSAN_MODULES:-net queue server worker service_engine}"
desktop_words="${PELORIN_TSAN_DESKTOP:-command_table shell startup reset service_control}"
mapfile -t tsan_tests < <(grep -E "^(${modules// /|})[a-z_]*_test$" <<<"$programs" || true)
for word in $desktop_words; do
  if ! grep -qx "desktop_${word}_test" <<<"$programs"; then
    echo "sanitize: no desktop test program desktop_${word}_test; if it was renamed, put its" \
      "new name in PELORIN_TSAN_DESKTOP's default in scripts/sanitize.sh" >&2
    exit 1
  fi
  tsan_tests+=("desktop_${word}_test")
done
cmake --build "$tsan_dir" --target "${tsan_tests[@]}"
(
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  if [ -f "$root/scripts/tsan.supp" ]; then
    TSAN_OPTIONS+=":suppressions=$root/scripts/tsan.supp"
  fi
  cd "$tsan_dir"
  # ctest names are the gtest names (Suite.Test, Prefix/Suite.Test/Param): select the suites
  # these programs hold. Programs not built here show in ctest only as <name>_NOT_BUILT.
  suites="$(for t in "${tsan_tests[@]}"; do
      "$(find . -name "$t" -type f -perm -u+x -print -quit)" --gtest_list_tests
    done | awk '/^[^ ]/ {sub(/\.$/, "", $1); print $1}' | sort -u |
    sed 's/[][().*+?^$|\\]/\\&/g' | paste -sd '|')"
  regex="^(${suites})\\."
  ctest --output-on-failure --parallel "$jobs" -R "$regex"
)
