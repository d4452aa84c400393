#!/usr/bin/env bash
# CI stage: builds the libFuzzer targets under fuzz/ with clang (build-fuzz), which also checks the
# lock rules of the agent's mutexes (-Wthread-safety, as errors), and runs each one for a
# few seconds from its seed corpus in fuzz/corpus/<target>/. Any crash, sanitizer report, hang
# (-timeout) or broken property (abort) fails the stage; the input that did it is kept under
# build-fuzz/findings/ and printed in Base64 by libFuzzer.
# FERROLUX_FUZZ_SECONDS sets the time per target (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang libclang-rt-14-dev

jobs="${FERROLUX_JOBS:-$(nproc)}"
seconds="${FERROLUX_FUZZ_SECONDS:-8}"

cmake --preset fuzz
cmake --build build-fuzz --target fuzz_targets -j "$jobs"

work="$PWD/build-fuzz/fuzz-work"
findings="$PWD/build-fuzz/findings"
rm -rf "$work" && mkdir -p "$work" "$findings"

# One target: its log in $work/<target>.log, status 0 when it ran its time without a finding.
run_target() {
  local bin="$1" t
  t="$(basename "$bin")"
  mkdir -p "$work/$t"
  # New inputs go to the scratch directory first in the list; the seeds stay as they are.
  timeout $((seconds + 60)) "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" "$work/$t" "fuzz/corpus/$t" > "$work/$t.log" 2>&1
}

# As many targets at once as there are cores.
pids=() names=()
for bin in build-fuzz/bin/*_fuzz; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  run_target "$bin" &
  pids+=("$!") names+=("$(basename "$bin")")
done

status=0
for i in "${!pids[@]}"; do
  t="${names[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")"
    echo "ci-fuzz: $t: ${runs:-?} executions in ${seconds}s"
  else
    status=1
    echo "ci-fuzz: $t FAILED" >&2
    tail -n 60 "$work/$t.log" >&2
  fi
done

if [ "$status" -ne 0 ]; then
  echo "ci-fuzz: FAILED (inputs in $findings)" >&2
  exit 1
fi
echo "ci-fuzz: passed"
