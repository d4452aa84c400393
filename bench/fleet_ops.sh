#!/usr/bin/env bash
# Whole-process figures for operators: the drain of a running build (SIGQUIT one second into a job
# whose step sleeps 5 s: the time to the process's exit, how long after the step's end that was, the
# job's outcome and the exit status), and the agent's extra resident memory with -listen-metrics on
# (the idle agent's VmRSS after ten scrapes, against the same agent without the listener), with the
# size of one scrape.
# Usage: bench/fleet_ops.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
tmp=$(mktemp -d)
trap 'kill ${agent:-} ${plane:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

git init -q --bare -b main "$tmp/repo.git"
git init -q -b main "$tmp/seed"
echo hi > "$tmp/seed/README"
git -C "$tmp/seed" add README
git -C "$tmp/seed" -c user.name=b -c user.email=b@localhost commit -qm one
git -C "$tmp/seed" push -q "$tmp/repo.git" main

start_plane() {  # jobs-file
  rm -f "$tmp/port"
  "$bin/ferrolux-devplane" -listen 127.0.0.1:0 -port-file "$tmp/port" -jobs "$1" -registration-token bench \
    -agent-token bench-agent >"$tmp/plane.out" 2>&1 &
  plane=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
}
start_agent() {  # state-dir extra-args...
  local state=$1
  shift
  "$bin/ferrolux-agent" -url "http://127.0.0.1:$(cat "$tmp/port")" -registration-token bench -state-dir "$state" \
    -executor shell "$@" 2>"$tmp/agent.log" &
  agent=$!
  for _ in $(seq 100); do grep -q online "$tmp/agent.log" && break; sleep 0.05; done
}
now_ms() { date +%s%3N; }

# The drain.
printf '[{"buildId":"drain1","buildNumber":1,"pipelineName":"bench","repoUrl":"file://%s","branch":"main",' \
  "$tmp/repo.git" > "$tmp/jobs.json"
printf '"steps":[{"name":"s","run":"touch %s/started; sleep 5; date +%%s%%3N > %s/ended"}]}]\n' "$tmp" "$tmp" \
  >> "$tmp/jobs.json"
start_plane "$tmp/jobs.json"
start_agent "$tmp/state-drain"
for _ in $(seq 200); do [ -e "$tmp/started" ] && break; sleep 0.05; done
sleep 1
t0=$(now_ms)
kill -QUIT "$agent"
status=0
wait "$agent" || status=$?
t1=$(now_ms)
agent=
outcome=$(sed -n 's/.*== build drain1 finished: \([A-Z]*\).*/\1/p' "$tmp/plane.out")
ended=$(cat "$tmp/ended")
echo "drain of a running build: SIGQUIT to exit $((t1 - t0)) ms, $((t1 - ended)) ms after the step ended;" \
  "outcome ${outcome:-none}, exit status $status"
kill "$plane"
wait "$plane" 2>/dev/null || true

# Resident memory with and without the metrics listener.
echo '[]' > "$tmp/none.json"
rss_of() {  # label extra-args...
  local label=$1
  shift
  start_plane "$tmp/none.json"
  start_agent "$tmp/state-$label" "$@"
  sleep 3
  local size=""
  if [ $# -gt 0 ]; then
    local addr
    addr=$(sed -n 's/.*serving \/metrics and \/healthz on \(.*\)$/\1/p' "$tmp/agent.log")
    for _ in $(seq 10); do curl -s "http://$addr/metrics" > "$tmp/scrape"; curl -s "http://$addr/healthz" > /dev/null; done
    size=", one scrape $(wc -c < "$tmp/scrape") bytes"
  fi
  sleep 1
  echo "$label: RSS $(awk '/VmRSS/ {print $2}' "/proc/$agent/status") kB, threads $(awk '/Threads/ {print $2}' "/proc/$agent/status")$size"
  kill "$agent" "$plane"
  wait "$agent" "$plane" 2>/dev/null || true
  agent= plane=
}
rss_of "idle, metrics off"
rss_of "idle, metrics on" -listen-metrics 127.0.0.1:0
