#!/usr/bin/env bash
# Builds the agent and runs every test. Installs what the build needs from Debian's packages first.
# After it the agent binary is build/bin/ferrolux-agent.
# Every stage runs, also after an earlier one has failed, so that one fault does not hide the next;
# at the end a table gives each stage's result and time, and the status is 1 when any stage did not
# pass; "cpu" is the processor time (user and system) of the stage's processes, beside the time on
# the clock. The stages all use the build of the first one (build/, the ci preset): when it fails,
# they are listed as skipped. FERROLUX_JOBS sets the parallel jobs of every stage's builds (default:
# the cores), FERROLUX_TEST_JOBS the tests that run at once (default: twice that, since most tests
# spend their time waiting on processes, servers and pauses rather than computing).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs="${FERROLUX_JOBS:-$(nproc)}"
test_jobs="${FERROLUX_TEST_JOBS:-$((jobs * 2))}"
export FERROLUX_JOBS="$jobs" FERROLUX_TEST_JOBS="$test_jobs"

build() {
  scripts/install-deps.sh git openssh-client openssh-server || return
  cmake --preset ci || return
  cmake --build --preset ci -j "$jobs"
}

names=() results=() times=() cpus=()
built=1
failed=0
times_file=$(mktemp /tmp/fx-ci-times.XXXXXX)
trap 'rm -f "$times_file"' EXIT

# Sets cpu_now to the processor seconds of this shell's ended children so far (the second line of
# `times`, which must run in this shell, not in a command substitution).
child_cpu() {
  times >"$times_file"
  cpu_now=$(sed -n 2p "$times_file" |
    awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); n += p[1] * 60 + p[2] } printf "%d", n }')
}

# stage NAME COMMAND...: runs the command as one stage and records its result and time.
stage() {
  local name="$1" start=$SECONDS cpu result status
  shift
  child_cpu
  cpu=$cpu_now
  if [ "$built" -eq 0 ]; then
    result="skipped: the build failed"
    failed=1
  else
    echo "==== stage $name: $*"
    "$@"
    status=$?
    if [ "$status" -eq 0 ]; then
      result=passed
    else
      result="FAILED (status $status)"
      failed=1
    fi
    echo "==== stage $name: $result in $((SECONDS - start)) s"
  fi
  child_cpu
  names+=("$name") results+=("$result") times+=($((SECONDS - start))) cpus+=($((cpu_now - cpu)))
}

# The builds of the windows, sanitizers and fuzz stages are made ahead, in the background at the
# lowest priority, while the stages that mostly wait on engines, containers and agents run: they
# take the processor time that those leave. Their stages then find them made (or make what is
# left, and show what failed). The output is in build/prebuild.log; the row "prebuild" of the table
# gives its time, which overlaps the stages before bench.
prebuild_pid=''
start_prebuild() {
  [ "$built" -eq 1 ] || return 0
  prebuild_began=$(date +%s)
  prebuild_ended=$(mktemp /tmp/fx-ci-prebuild.XXXXXX)
  (
    status=0
    nice -n 19 scripts/ci-windows.sh --build-only || status=1
    nice -n 19 scripts/ci-sanitizers.sh --build-only || status=1
    nice -n 19 scripts/ci-fuzz.sh --build-only || status=1
    date +%s >"$prebuild_ended"
    exit "$status"
  ) >build/prebuild.log 2>&1 &
  prebuild_pid=$!
  echo "==== prebuild started in the background (build/prebuild.log)"
}
finish_prebuild() {
  [ -n "$prebuild_pid" ] || return 0
  local cpu result
  child_cpu
  cpu=$cpu_now
  if wait "$prebuild_pid"; then result="passed (background)"; else result="failed (background)"; fi
  child_cpu
  names+=(prebuild) results+=("$result") times+=($(($(cat "$prebuild_ended") - prebuild_began)))
  cpus+=($((cpu_now - cpu)))
  rm -f "$prebuild_ended"
  prebuild_pid=''
  echo "==== prebuild: $result"
}

stage build build
[ "${results[0]}" = passed ] || built=0
stage tests ctest --preset ci -j "$test_jobs"
start_prebuild
stage checks scripts/ci-checks.sh
stage docker scripts/ci-docker.sh
stage s3 scripts/ci-s3.sh
stage metrics scripts/ci-metrics.sh
stage packaging scripts/ci-packaging.sh
stage soak scripts/ci-soak.sh
finish_prebuild
stage bench scripts/ci-bench.sh
stage windows scripts/ci-windows.sh
stage sanitizers scripts/ci-sanitizers.sh
stage fuzz scripts/ci-fuzz.sh

# m:ss of a number of seconds.
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

total_cpu=0
echo
printf '%-12s %-28s %8s %8s\n' stage result time cpu
for i in "${!names[@]}"; do
  printf '%-12s %-28s %8s %8s\n' "${names[$i]}" "${results[$i]}" "$(clock "${times[$i]}")" "$(clock "${cpus[$i]}")"
  total_cpu=$((total_cpu + cpus[i]))
done
# The time on the clock from the start (the prebuild overlaps other stages).
printf '%-12s %-28s %8s %8s\n' total "$([ "$failed" -eq 0 ] && echo passed || echo FAILED)" "$(clock "$SECONDS")" \
  "$(clock "$total_cpu")"
exit "$failed"
