#!/usr/bin/env bash
# Whole-process measurement of the agent's own overhead per docker step: a job of 20 trivial steps
# (`true`) run by the agent with the docker executor, against the same 20 `docker run --rm ...`
# commands with the same flags in a shell loop. The agent's time for the steps is the job's time
# (claim reply to complete message) minus that of the same job without steps, so checkout, log
# stream and reporting are left out. The loop runs before and after the job and counts with its
# mean. Prints the ratio agent / loop per run and the median
# (target: within 1.05x).
#
# Uses the engine at DOCKER_HOST with the image FERROLUX_TEST_DOCKER_IMAGE when DOCKER_HOST is set;
# otherwise starts the private engine of tests/docker/dockerd-fixture.sh for the run.
# Usage: bench/docker_overhead.sh [RUNS]   (default 3; BENCH_SHORT=1: 1)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
# shellcheck source=bench/lib.sh
source bench/lib.sh
runs=${1:-3}
[ "${BENCH_SHORT:-}" = 1 ] && runs=1
steps=20
bin=${BUILD_DIR:-build}/bin
for b in ferrolux-agent log_sink; do
  [ -x "$bin/$b" ] || { echo "docker_overhead: $bin/$b not built" >&2; exit 1; }
done
tmp=$(mktemp -d /tmp/fx-dbench.XXXXXX)
fixture=
cleanup() {
  # shellcheck disable=SC2086  # unset pids vanish
  kill ${agent:-} ${sink:-} 2>/dev/null || true
  wait 2>/dev/null || true
  [ -z "$fixture" ] || "$top/tests/docker/dockerd-fixture.sh" stop "$fixture" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ -z "${DOCKER_HOST:-}" ]; then
  fixture="$tmp/engine"
  tests/docker/dockerd-fixture.sh start "$fixture"
  # shellcheck disable=SC1091
  source "$fixture/env"
fi
image=${FERROLUX_TEST_DOCKER_IMAGE:-ferrolux-test-busybox:latest}

git init -q --bare -b main "$tmp/repo.git"
git init -q -b main "$tmp/w"
echo bench > "$tmp/w/README"
git -C "$tmp/w" add . && git -C "$tmp/w" -c user.name=b -c user.email=b@localhost commit -qm b
git -C "$tmp/w" push -q "$tmp/repo.git" main
sha=$(git -C "$tmp/w" rev-parse HEAD)
mkdir -p "$tmp/src"
now_ns() { date +%s%N; }

# Seconds (with fraction) that the agent takes for one job with n steps of `true`.
job_seconds() {
  local id=$1 n=$2 list=""
  for i in $(seq "$n"); do list="$list${list:+,}{\"name\":\"t$i\",\"run\":\"true\"}"; done
  cat > "$tmp/job.json" <<JSON
{"buildId":"$id","buildNumber":1,"pipelineName":"bench","repoUrl":"file://$tmp/repo.git","branch":"main",
 "commitSha":"$sha","image":"$image","steps":[$list]}
JSON
  start_sink_and_agent "$tmp/job.json" docker
  wait_sink
  stop_agent
  grep -q '"status":"PASSED"' "$tmp/sink.out" || { echo "docker_overhead: job failed:" >&2; cat "$tmp/sink.out" "$tmp/agent.log" >&2; exit 1; }
  sed -E 's/^job ([0-9.]+) s.*/\1/' "$tmp/sink.out"
}

# Seconds for the same docker run commands in a shell loop.
loop_seconds() {
  local t0 t1
  t0=$(now_ns)
  for i in $(seq "$steps"); do
    docker run --rm --name "frv-loop-$i" -v "$tmp/src:/workspace" -w /workspace --memory 2g --cpus 2 \
      --pids-limit 1024 --security-opt no-new-privileges -e CI=true -e FERROLUX=true "$image" sh -c true
  done
  t1=$(now_ns)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

ratios=()
for r in $(seq "$runs"); do
  # The loop before and after the agent's job, averaged: the machine's load drifts.
  before=$(loop_seconds)
  full=$(job_seconds "dbench-$r" "$steps")
  empty=$(job_seconds "dbench-empty-$r" 0)
  after=$(loop_seconds)
  loop=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.3f", (a + b) / 2 }')
  ratio=$(awk -v f="$full" -v e="$empty" -v l="$loop" 'BEGIN { printf "%.3f", (f - e) / l }')
  echo "run $r: loop of $steps docker runs ${loop} s; agent job ${full} s, without steps ${empty} s; ratio ${ratio}x"
  ratios+=("$ratio")
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
echo "docker step overhead ($steps steps of true, $runs runs): agent / shell loop median ${median}x (target 1.05x)"
