#!/usr/bin/env bash
# Whole-process measurement of the log path: a shell step prints MB megabytes of 80-byte lines, the agent
# pipes, splits, masks, buffers and posts them to a loopback control plane (bench/log_sink). Runs with 0,
# 10 and 100 secrets of 16 to 64 bytes, prints the throughput, the agent's processor time per MB and its
# peak RSS for each, and beside them two references: the floor, bench/log_floor posting the same chunks
# to the same sink through the same client and doing nothing else (the agent's figure is printed as a
# ratio to it), and the same output piped through cat into /dev/null. The throughput is the step's: MB over the
# time from the first logs chunk to the last (the chunks come at once after the first 32 KiB of output,
# so the work directory, the banner and the checkout are left out); the whole job's, from the claim to
# the complete message, follows it. Each case runs RUNS times (default 5; the
# machine may be shared, so one run says little): the median is the figure, the range follows it. The
# floor runs in every round too, beside the agent's cases.
# Usage: bench/log_path.sh [MB]   (default 200; BENCH_SHORT=1: 20 MB, 1 run)
# AGENT=path measures another agent binary; CASES="100" picks the secret counts; BASELINE=path runs a
# second agent binary (an earlier build, say) in the same rounds, beside each case.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
mb=${1:-200}
runs=${RUNS:-5}
[ "${BENCH_SHORT:-}" = 1 ] && mb=20 && runs=1
bin=${BUILD_DIR:-build}/bin
agent_bin=${AGENT:-$bin/ferrolux-agent}
tmp=$(mktemp -d)
trap 'kill ${agent:-} ${sink:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

line=$(printf '%079d' 0 | tr 0 x)
produce="yes $line | head -c $((mb * 1000000))"

git init -q --bare -b main "$tmp/repo.git"
git init -q -b main "$tmp/w" && echo x > "$tmp/w/f" && git -C "$tmp/w" add f &&
  git -C "$tmp/w" -c user.name=b -c user.email=b@localhost commit -qm b && git -C "$tmp/w" push -q "$tmp/repo.git" main

median() { sort -n | awk '{v[NR] = $1} END {printf "%.0f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
range() { sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.0f-%.0f", lo, hi}'; }

: > "$tmp/ceil"
for _ in $(seq "$runs"); do
  start=$(date +%s.%N)
  sh -c "$produce | cat > /dev/null"
  end=$(date +%s.%N)
  awk "BEGIN {print $mb / ($end - $start)}" >> "$tmp/ceil"
done
echo "ceiling (cat into /dev/null): $(median < "$tmp/ceil") MB/s (range $(range < "$tmp/ceil")) for $mb MB"

# The cases take turns round by round, so that a busy spell of a shared machine does not fall on one
# case alone.
cases=${CASES:-0 10 100}
for n in $cases; do
  secrets=$(awk -v n="$n" 'BEGIN { srand(42); printf "{"; for (i = 0; i < n; i++) { len = 16 + int(rand() * 49); s = "";
    for (k = 0; k < len; k++) s = s sprintf("%c", 97 + int(rand() * 26)); printf "%s\"S%d\":\"%s\"", (i ? "," : ""), i, s } printf "}" }')
  cat > "$tmp/job-$n.json" <<JSON
{"buildId":"bench-$n","buildNumber":1,"pipelineName":"bench","repoUrl":"file://$tmp/repo.git","branch":"main",
 "steps":[{"name":"print","run":"$produce"}],"secrets":$secrets}
JSON
done
labels=
for n in $cases; do labels="$labels $n${BASELINE:+ $n-base}"; done
for c in $labels; do : > "$tmp/rate-$c"; : > "$tmp/jobrate-$c"; : > "$tmp/rss-$c"; : > "$tmp/cpu-$c"; done
: > "$tmp/floor"; : > "$tmp/floorcpu"
for _ in $(seq "$runs"); do
  # The floor: the posts alone (the sink's job is never claimed).
  rm -f "$tmp/port"
  "$bin/log_sink" "$tmp/port" "$tmp/job-${cases%% *}.json" > "$tmp/sink.out" &
  sink=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
  "$bin/log_floor" "http://127.0.0.1:$(cat "$tmp/port")" "$mb" 80 | sed -E 's/.* ([0-9]+) ms$/\1/' >> "$tmp/floorcpu"
  wait_sink
  window=$(sed -E 's/.*chunks over ([0-9.]+) s.*/\1/' "$tmp/sink.out")
  awk "BEGIN {print $mb / $window}" >> "$tmp/floor"
  for c in $labels; do
    n=${c%-base}
    agent_bin=${AGENT:-$bin/ferrolux-agent}
    [ "$c" != "$n" ] && agent_bin=$BASELINE
    start_sink_and_agent "$tmp/job-$n.json" shell
    wait_sink
    awk '/VmHWM/ {print $2}' "/proc/$agent/status" >> "$tmp/rss-$c"
    # The agent's own processor time (user + system, all its threads), in milliseconds.
    awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$agent/stat" >> "$tmp/cpu-$c"
    stop_agent
    secs=$(sed -E 's/^job ([0-9.]+) s.*/\1/' "$tmp/sink.out")
    window=$(sed -E 's/.*chunks over ([0-9.]+) s.*/\1/' "$tmp/sink.out")
    awk "BEGIN {print $mb / $window}" >> "$tmp/rate-$c"
    awk "BEGIN {print $mb / $secs}" >> "$tmp/jobrate-$c"
  done
done
floor=$(median < "$tmp/floor")
echo "floor (log_floor, the posts alone): $floor MB/s (range $(range < "$tmp/floor")); its processor time" \
  "$(median < "$tmp/floorcpu" | awk -v mb="$mb" '{printf "%.2f", $1 / mb}') ms per MB"
for c in $labels; do
  n=${c%-base}
  rate=$(median < "$tmp/rate-$c")
  echo "$n secrets${BASELINE:+$([ "$c" != "$n" ] && echo ' (baseline)')}: $rate MB/s (range $(range < "$tmp/rate-$c")), $(awk "BEGIN {printf \"%.2f\", $rate / $floor}")x the floor;" \
    "whole job $(median < "$tmp/jobrate-$c") MB/s; agent processor time $(median < "$tmp/cpu-$c") ms," \
    "$(median < "$tmp/cpu-$c" | awk -v mb="$mb" '{printf "%.2f", $1 / mb}') ms per MB; agent peak RSS $(sort -n "$tmp/rss-$c" | tail -1) kB"
done
