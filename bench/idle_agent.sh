#!/usr/bin/env bash
# Whole-process measurement of the idle agent: online, heartbeating, claiming with 204 replies from the
# local control plane. Prints its resident memory and the CPU time it used over the measuring window.
# Usage: bench/idle_agent.sh [seconds]   (BENCH_SHORT=1: a 10-second window)
set -euo pipefail
cd "$(dirname "$0")/.."
window=${1:-60}
[ "${BENCH_SHORT:-}" = 1 ] && window=10
bin=build/bin
tmp=$(mktemp -d)
trap 'kill ${agent:-} ${plane:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

echo '{"jobs":[]}' > "$tmp/jobs.json"
"$bin/ferrolux-devplane" -listen 127.0.0.1:0 -port-file "$tmp/port" -jobs "$tmp/jobs.json" \
  -registration-token bench >/dev/null 2>&1 &
plane=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
"$bin/ferrolux-agent" -url "http://127.0.0.1:$(cat "$tmp/port")" -registration-token bench \
  -state-dir "$tmp/state" -executor shell 2>"$tmp/agent.log" &
agent=$!
for _ in $(seq 100); do grep -q online "$tmp/agent.log" && break; sleep 0.1; done

ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
sleep 2
t0=$(ticks)
sleep "$window"
t1=$(ticks)
hz=$(getconf CLK_TCK)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$agent/status")
cpu_ms=$(( (t1 - t0) * 1000 / hz ))
echo "idle agent over ${window}s: RSS ${rss} kB (peak ${hwm} kB), threads ${threads}, CPU ${cpu_ms} ms ($(awk "BEGIN {printf \"%.3f\", $cpu_ms / ($window * 10)}")% of one core)"
