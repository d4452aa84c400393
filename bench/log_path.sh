#!/usr/bin/env bash
# Whole-process measurement of the log path: a shell step prints MB megabytes of 80-byte lines, the agent
# pipes, splits, masks, buffers and posts them to a loopback control plane (bench/log_sink). Runs with 0,
# 10 and 100 secrets of 16 to 64 bytes, prints the throughput and the agent's peak RSS for each, and the
# ceiling: the same output piped through cat into /dev/null.
# Usage: bench/log_path.sh [MB]   (default 200; BENCH_SHORT=1: 20)
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-200}
[ "${BENCH_SHORT:-}" = 1 ] && mb=20
bin=${BUILD_DIR:-build}/bin
tmp=$(mktemp -d)
trap 'kill ${agent:-} ${sink:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

line=$(printf '%079d' 0 | tr 0 x)
produce="yes $line | head -c $((mb * 1000000))"

git init -q --bare -b main "$tmp/repo.git"
git init -q -b main "$tmp/w" && echo x > "$tmp/w/f" && git -C "$tmp/w" add f &&
  git -C "$tmp/w" -c user.name=b -c user.email=b@localhost commit -qm b && git -C "$tmp/w" push -q "$tmp/repo.git" main

start=$(date +%s.%N)
sh -c "$produce | cat > /dev/null"
end=$(date +%s.%N)
ceiling=$(awk "BEGIN {printf \"%.0f\", $mb / ($end - $start)}")
echo "ceiling (cat into /dev/null): $ceiling MB/s for $mb MB"

for n in 0 10 100; do
  secrets=$(awk -v n="$n" 'BEGIN { srand(42); printf "{"; for (i = 0; i < n; i++) { len = 16 + int(rand() * 49); s = "";
    for (k = 0; k < len; k++) s = s sprintf("%c", 97 + int(rand() * 26)); printf "%s\"S%d\":\"%s\"", (i ? "," : ""), i, s } printf "}" }')
  cat > "$tmp/job.json" <<JSON
{"buildId":"bench-$n","buildNumber":1,"pipelineName":"bench","repoUrl":"file://$tmp/repo.git","branch":"main",
 "steps":[{"name":"print","run":"$produce"}],"secrets":$secrets}
JSON
  rm -f "$tmp/port"
  "$bin/log_sink" "$tmp/port" "$tmp/job.json" > "$tmp/sink.out" &
  sink=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
  rm -rf "$tmp/state"
  "$bin/ferrolux-agent" -url "http://127.0.0.1:$(cat "$tmp/port")" -registration-token b -state-dir "$tmp/state" \
    -executor shell 2>"$tmp/agent.log" &
  agent=$!
  wait "$sink"
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
  kill "$agent"; wait "$agent" 2>/dev/null || true
  secs=$(sed -E 's/^job ([0-9.]+) s.*/\1/' "$tmp/sink.out")
  echo "$n secrets: $(awk "BEGIN {printf \"%.0f\", $mb / $secs}") MB/s ($secs s for the job), agent peak RSS ${hwm} kB"
done
