#!/usr/bin/env bash
# Whole-process measurement of the agent's own overhead per job: from the claim reply to the start of the
# first step's process, minus the time the job's git processes take on their own (the same clone,
# detached checkout and rev-parse run by hand). Repeats RUNS times and prints the median.
# Usage: bench/job_overhead.sh [RUNS]   (default 20; BENCH_SHORT=1: 5)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
runs=${1:-20}
[ "${BENCH_SHORT:-}" = 1 ] && runs=5
bin=${BUILD_DIR:-build}/bin
tmp=$(mktemp -d)
trap 'kill ${agent:-} ${sink:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

git init -q --bare -b main "$tmp/repo.git"
git init -q -b main "$tmp/w"
for i in $(seq 20); do echo "$i" > "$tmp/w/f$i"; done
git -C "$tmp/w" add . && git -C "$tmp/w" -c user.name=b -c user.email=b@localhost commit -qm b
git -C "$tmp/w" push -q "$tmp/repo.git" main
sha=$(git -C "$tmp/w" rev-parse HEAD)
now_ns() { date +%s%N; }

overheads=()
for i in $(seq "$runs"); do
  # The job's git processes alone.
  rm -rf "$tmp/alone"
  t0=$(now_ns)
  GIT_TERMINAL_PROMPT=0 git clone -q --depth 50 --branch main -- "file://$tmp/repo.git" "$tmp/alone" 2>/dev/null
  git -C "$tmp/alone" checkout -q --detach "$sha"
  git -C "$tmp/alone" rev-parse HEAD >/dev/null
  t1=$(now_ns)
  gitns=$((t1 - t0))

  cat > "$tmp/job.json" <<JSON
{"buildId":"over-$i","buildNumber":$i,"pipelineName":"bench","repoUrl":"file://$tmp/repo.git","branch":"main",
 "commitSha":"$sha","steps":[{"name":"mark","run":"date +%s%N > $tmp/started"}]}
JSON
  rm -f "$tmp/started"
  start_sink_and_agent "$tmp/job.json" shell
  wait_sink
  stop_agent
  claimed=$(sed -E 's/.*claimed at ([0-9]+) ns.*/\1/' "$tmp/sink.out")
  started=$(cat "$tmp/started")
  # `date` in the step costs a process start of its own; it is part of the step, not of the agent.
  overheads+=($(( (started - claimed - gitns) / 1000 )))
done
sorted=$(printf '%s\n' "${overheads[@]}" | sort -n)
median=$(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
echo "job overhead beyond git (claim reply to first step start), $runs runs: median ${median} µs; all: $(echo $sorted | tr '\n' ' ')"
