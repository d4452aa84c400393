#!/usr/bin/env bash
# CI stage: the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan), then
# the concurrent paths under ThreadSanitizer (build-tsan): the log stream's writers and flusher,
# cancellation from other threads, the two pipe readers, the heartbeat beside a running job, the stop
# of the agent (signals on their own thread, the stop arriving while the log stream is busy), the
# cache archive's zstd thread beside its tar walk.
# Both builds have assertions on, and with them the check that every error handed back is looked
# at (platform/error.h): an error dropped unseen ends its process.
# Every process of the tests (the agent binary they start included) writes its sanitizer reports to
# files under the build directory; any report, even one from a process whose test passed, fails the stage.
# Suppressions that must stay are listed with their reasons in scripts/sanitizer-suppressions/.
# Usage: scripts/ci-sanitizers.sh [--build-only]   (--build-only: the two builds, no tests)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh git openssh-client openssh-server

jobs="${FERROLUX_JOBS:-$(nproc)}"
test_jobs="${FERROLUX_TEST_JOBS:-$((jobs * 2))}"  # tests at once: most of them wait more than they compute
supp="$PWD/scripts/sanitizer-suppressions"

# Fails when a report file exists under $1, after printing them all.
check_reports() {
  local dir="$1" found=0
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    found=1
    echo "==== sanitizer report $f" >&2
    cat "$f" >&2
  done
  if [ "$found" -ne 0 ]; then
    echo "ci-sanitizers: sanitizer reports above" >&2
    return 1
  fi
}

if [ "${1:-}" = "--build-only" ]; then
  cmake --preset asan && cmake --build --preset asan -j "$jobs"
  cmake --preset tsan && cmake --build --preset tsan -j "$jobs"
  exit 0
fi

status=0

# --- AddressSanitizer + UndefinedBehaviorSanitizer: every test.
asan_reports="$PWD/build-asan/sanitizer-reports"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
rm -rf "$asan_reports" && mkdir -p "$asan_reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$asan_reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$asan_reports/ubsan"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
timeout 1500 ctest --test-dir build-asan -j "$test_jobs" --output-on-failure --timeout 600 || status=1
check_reports "$asan_reports" || status=1
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# --- ThreadSanitizer: the concurrent paths only (the build holds just what they need).
tsan_reports="$PWD/build-tsan/sanitizer-reports"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
# The selection of tests (FERROLUX_TEST_FILTER of the tsan configure preset: only those tests are
# built and registered) and the TSan options (the tsan test preset) are written once, in
# CMakePresets.json; FERROLUX_TSAN_EXTRA adds to those options, here the report files.
FERROLUX_TSAN_EXTRA=":log_path=$tsan_reports/tsan" \
  timeout 900 ctest --preset tsan -j "$test_jobs" --timeout 300 || status=1
check_reports "$tsan_reports" || status=1

if [ "$status" -ne 0 ]; then
  echo "ci-sanitizers: FAILED" >&2
  exit 1
fi
echo "ci-sanitizers: passed"
