#!/usr/bin/env bash
# Whole-process measurement of the agent's stop: the time from SIGTERM to the process's exit, with the
# agent idle (claiming with 204 replies), with a shell step running that has a background child, and
# idle against a control plane that takes the connections and never answers (bench/hung_listener, the
# agent token already saved), each the median of N runs. Prints the medians and the exit statuses.
# Usage: bench/stop_time.sh [runs]   (default 10; BENCH_SHORT=1: 3)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
[ "${BENCH_SHORT:-}" = 1 ] && runs=3
bin=build/bin
tmp=$(mktemp -d)
trap 'kill ${agent:-} ${plane:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

# The repository the running jobs clone.
git init -q --bare -b main "$tmp/repo.git"
git init -q -b main "$tmp/seed"
echo hi > "$tmp/seed/README"
git -C "$tmp/seed" add README
git -C "$tmp/seed" -c user.name=b -c user.email=b@localhost commit -qm one
git -C "$tmp/seed" push -q "$tmp/repo.git" main

# jobs.json for the running case: one job per run, each starting a background child, then sleeping.
{
  echo '['
  for i in $(seq "$runs"); do
    [ "$i" -gt 1 ] && echo ','
    printf '{"buildId":"stop%d","buildNumber":%d,"pipelineName":"bench","repoUrl":"file://%s","branch":"main",' \
      "$i" "$i" "$tmp/repo.git"
    printf '"steps":[{"name":"s","run":"sleep 300 & touch %s/started; sleep 301"}]}\n' "$tmp"
  done
  echo ']'
} > "$tmp/jobs.json"
echo '[]' > "$tmp/none.json"

start_plane() {
  rm -f "$tmp/port"
  "$bin/ferrolux-devplane" -listen 127.0.0.1:0 -port-file "$tmp/port" -jobs "$1" -registration-token bench \
    -agent-token bench-agent >/dev/null 2>&1 &
  plane=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
}

# One run: starts the agent, waits for the condition file (or the online line), sends SIGTERM and
# prints the milliseconds to its exit and its status.
one_run() {
  rm -f "$tmp/started"
  "$bin/ferrolux-agent" -url "http://127.0.0.1:$(cat "$tmp/port")" -registration-token bench \
    -state-dir "$tmp/state" -executor shell 2>"$tmp/agent.log" &
  agent=$!
  for _ in $(seq 400); do grep -q online "$tmp/agent.log" && break; sleep 0.025; done
  if [ "$1" = hung ]; then
    # The claim under way hangs: give it a moment to be sent.
    sleep 0.5
  elif [ "$1" = running ]; then
    for _ in $(seq 400); do [ -e "$tmp/started" ] && break; sleep 0.025; done
    [ -e "$tmp/started" ] || { echo "stop_time: the step did not start" >&2; cat "$tmp/agent.log" >&2; exit 1; }
  else
    sleep 0.5
  fi
  t0=$(date +%s%N)
  kill -TERM "$agent"
  status=0
  wait "$agent" || status=$?
  t1=$(date +%s%N)
  agent=
  echo "$(( (t1 - t0) / 1000000 )) $status"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

start_hung() {
  rm -f "$tmp/port"
  "$bin/hung_listener" "$tmp/port" &
  plane=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
}

for mode in idle running hung; do
  case $mode in
    idle) start_plane "$tmp/none.json" ;;
    running) start_plane "$tmp/jobs.json" ;;
    hung) start_hung ;;  # the state folder keeps the token the runs before registered
  esac
  : > "$tmp/$mode.times"
  for _ in $(seq "$runs"); do one_run "$mode" >> "$tmp/$mode.times"; done
  kill "$plane"; wait "$plane" 2>/dev/null || true; plane=
  statuses=$(awk '{print $2}' "$tmp/$mode.times" | sort | uniq -c | awk '{printf "%s x%s ", $2, $1}')
  echo "SIGTERM to exit, $mode agent: median $(awk '{print $1}' "$tmp/$mode.times" | median) ms over $runs runs" \
    "(min $(awk '{print $1}' "$tmp/$mode.times" | sort -n | head -1), max $(awk '{print $1}' "$tmp/$mode.times" | sort -n | tail -1); exit status ${statuses% })"
done
