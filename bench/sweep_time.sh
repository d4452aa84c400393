#!/usr/bin/env bash
# Whole-process measurement of the start-up sweep: the time from starting the agent to its online
# line, with a state folder that an earlier run left with 100 work directories (each a source tree
# of 50 small files and a key file) against one with none. In the "reported" case every work
# directory has a job record of a job that was reported, so the sweep only removes; in the
# "unreported" case the records are of jobs that were never reported, so the sweep also sends 100
# complete messages to the local control plane. The median of N runs of each; prints the medians,
# the sweep's share (the difference to the empty case) and, for scale, rm -rf of the same folders.
# Usage: bench/sweep_time.sh [runs] [dirs]   (default 5 runs, 100 dirs; BENCH_SHORT=1: 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
dirs=${2:-100}
[ "${BENCH_SHORT:-}" = 1 ] && runs=3
bin=${BUILD_DIR:-build}/bin
tmp=$(mktemp -d)
trap 'kill ${agent:-} ${plane:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

echo '[]' > "$tmp/none.json"
"$bin/ferrolux-devplane" -listen 127.0.0.1:0 -port-file "$tmp/port" -jobs "$tmp/none.json" \
  -registration-token bench -agent-token bench-agent >/dev/null 2>&1 &
plane=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || { echo "sweep_time: the control plane did not start" >&2; exit 1; }

# One tree to copy into every work directory.
"$bin/gen_tree" small "$tmp/tree" 50 >/dev/null

# A state folder with the agent token and $1 ("none", "reported" or "unreported") leftovers.
prepare() {
  rm -rf "$tmp/state"
  mkdir -p -m 0700 "$tmp/state/work"
  printf bench-agent > "$tmp/state/agent.token"
  chmod 0600 "$tmp/state/agent.token"
  [ "$1" = none ] && return
  local i id
  for i in $(seq "$dirs"); do
    id=$(printf 'left%03d' "$i")
    mkdir -p "$tmp/state/work/$id"
    cp -r "$tmp/tree" "$tmp/state/work/$id/src"
    printf 'not a key\n' > "$tmp/state/work/$id/id_key"
    chmod 0600 "$tmp/state/work/$id/id_key"
    if [ "$1" = reported ]; then printf 'reported\n' > "$tmp/state/work/$id.job"; else : > "$tmp/state/work/$id.job"; fi
  done
}

# One run: the milliseconds from the agent's start to its online line.
one_run() {
  prepare "$1"
  t0=$(date +%s%N)
  "$bin/ferrolux-agent" -url "http://127.0.0.1:$(cat "$tmp/port")" -state-dir "$tmp/state" -executor shell \
    2>"$tmp/agent.log" &
  agent=$!
  for _ in $(seq 6000); do grep -q 'online as' "$tmp/agent.log" && break; sleep 0.005; done
  t1=$(date +%s%N)
  grep -q 'online as' "$tmp/agent.log" || { echo "sweep_time: the agent did not come online" >&2; cat "$tmp/agent.log" >&2; exit 1; }
  kill "$agent"; wait "$agent" 2>/dev/null || true; agent=
  if [ "$1" != none ]; then
    left=$(find "$tmp/state/work" -mindepth 1 | wc -l)
    [ "$left" -eq 0 ] || { echo "sweep_time: $left entries left in work/" >&2; exit 1; }
    removed=$(grep -c 'removed work directory' "$tmp/agent.log" || true)
    [ "$removed" -eq "$dirs" ] || { echo "sweep_time: $removed removal lines, not $dirs" >&2; exit 1; }
  fi
  echo $(( (t1 - t0) / 1000000 ))
}

# The same leftovers removed by rm -rf, for scale: the file system's own pace.
rm_run() {
  prepare reported
  t0=$(date +%s%N)
  rm -rf "$tmp/state/work"
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

declare -A med
for mode in none reported unreported rm; do
  : > "$tmp/$mode.times"
  for _ in $(seq "$runs"); do
    if [ "$mode" = rm ]; then rm_run >> "$tmp/$mode.times"; else one_run "$mode" >> "$tmp/$mode.times"; fi
  done
  med[$mode]=$(median < "$tmp/$mode.times")
done
echo "start to online, no leftovers: median ${med[none]} ms over $runs runs"
echo "start to online, $dirs leftover work directories ($((dirs * 50)) files), reported: median ${med[reported]} ms" \
  "(sweep about $(( ${med[reported]%.*} - ${med[none]%.*} )) ms)"
echo "start to online, $dirs leftover work directories, never reported (100 complete messages): median" \
  "${med[unreported]} ms (sweep about $(( ${med[unreported]%.*} - ${med[none]%.*} )) ms)"
echo "rm -rf of the same $dirs work directories: median ${med[rm]} ms"
