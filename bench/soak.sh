#!/usr/bin/env bash
# Soak: N consecutive jobs (passing, failing, cancelled by the control plane, timed out, with cache
# and artifacts) from the local control plane program to the real agent binary, back to back. At
# job 20 and after every EVERY jobs a probe job holds a step running, and the agent is measured
# while it runs: resident memory (VmRSS), open descriptors, threads, child processes, zombies among
# its descendants, and entries of the work folder other than the probe's own work directory and job
# record. Descriptors are counted without the sockets of the HTTP client's connection pool, which are
# shown apart (and must stay few: at most 12). A last row is taken with the agent idle after the last
# job.
#
# Usage: bench/soak.sh [-n N] [-every K] [-build DIR] [-check]
#   -n N       jobs (default 300)          -every K   measure after every K jobs (default 50)
#   -build DIR the build directory (default build)
#   -check     exit 1 unless the curve is flat from job 20 on: RSS within 2048 kB, the same
#              descriptor and thread counts, no zombies, no leftover work directories, and every
#              job reported with the outcome its kind calls for
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=300 every=50 build=build check=0
while [ $# -gt 0 ]; do
  case "$1" in
    -n) jobs=$2; shift 2 ;;
    -every) every=$2; shift 2 ;;
    -build) build=$2; shift 2 ;;
    -check) check=1; shift ;;
    *) echo "usage: $0 [-n N] [-every K] [-build DIR] [-check]" >&2; exit 2 ;;
  esac
done
bin=$build/bin
[ -x "$bin/ferrolux-agent" ] && [ -x "$bin/ferrolux-devplane" ] || { echo "soak: build $build first" >&2; exit 2; }

tmp=$(mktemp -d)
agent='' plane=''
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null || true
  [ -n "$plane" ] && kill "$plane" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "soak: $*" >&2; [ -f "$tmp/agent.log" ] && tail -20 "$tmp/agent.log" >&2; exit 1; }

# A repository with something to cache and something to upload.
git init -q --bare -b main "$tmp/repo.git"
git init -q -b main "$tmp/seed"
(cd "$tmp/seed" && echo hello > README && mkdir -p dist && echo out > dist/a.txt && git add -A &&
  git -c user.name=soak -c user.email=soak@localhost commit -qm one && git push -q "$tmp/repo.git" main)
repo="file://$tmp/repo.git"

# The jobs. Probe jobs sit at job 20 and at every multiple of EVERY; the rest cycle through the kinds.
step_timeout=6s
probes=()
kind_of() {
  local i=$1
  if [ "$i" -eq 20 ] || [ $((i % every)) -eq 0 ]; then echo probe; return; fi
  case $((i % 10)) in
    1) echo cached ;; 3) echo failing ;; 5) echo cancelled ;; 7) echo timedout ;; *) echo passing ;;
  esac
}
{
  echo '{"jobs":['
  for i in $(seq 1 "$jobs"); do
    id=$(printf 'soak-%04d' "$i")
    extra='' run=''
    case $(kind_of "$i") in
      probe) run='exec sleep 4' ;;
      passing) run='echo hello; echo err >&2' ;;
      failing) run='echo about to fail; exit 3' ;;
      cancelled) run='echo started; sleep 30' ;;
      timedout) run='sleep 30' ;;
      cached)
        run='mkdir -p deps dist && date +%s%N > deps/stamp && echo built > dist/b.txt'
        extra=',"pipelineId":"soak-p","cachePaths":["deps"],"artifactPaths":["dist/*.txt"]' ;;
    esac
    [ "$i" -gt 1 ] && echo ','
    printf '{"buildId":"%s","buildNumber":%d,"pipelineName":"soak","repoUrl":"%s","branch":"main","steps":[{"name":"s","run":"%s"}]%s}' \
      "$id" "$i" "$repo" "$run" "$extra"
  done
  echo '],"cancelAfterChunks":{'
  sep=''
  for i in $(seq 1 "$jobs"); do
    [ "$(kind_of "$i")" = cancelled ] || continue
    printf '%s"soak-%04d":1' "$sep" "$i"
    sep=','
  done
  echo '}}'
} > "$tmp/jobs.json"
for i in $(seq 1 "$jobs"); do [ "$(kind_of "$i")" = probe ] && probes+=("$i"); done

"$bin/ferrolux-devplane" -listen 127.0.0.1:0 -port-file "$tmp/port" -jobs "$tmp/jobs.json" \
  -artifacts "$tmp/artifacts" -agent-token soak-token -quit-after-last-job >"$tmp/plane.out" 2>"$tmp/plane.err" &
plane=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
[ -s "$tmp/port" ] || fail "the control plane did not start"
mkdir -p "$tmp/state"
chmod 700 "$tmp/state"
printf soak-token > "$tmp/state/agent.token"
"$bin/ferrolux-agent" -url "http://127.0.0.1:$(cat "$tmp/port")" -state-dir "$tmp/state" -executor shell \
  -name soak -step-timeout "$step_timeout" 2>"$tmp/agent.log" &
agent=$!

completed() { grep -c '^== build soak-[0-9]* finished: ' "$tmp/plane.out" || true; }
# Direct children of the agent whose name is NAME.
# Processes come and go while /proc is read: a file that vanished is no error. cat reads on past
# it (mawk, Debian's awk, would stop at the first file it cannot open and lose the rest).
procstat() { cat /proc/[0-9]*/stat 2>/dev/null | awk '{print $1, $2, $3, $4}' || true; }
child_named() { procstat | awk -v p="$agent" -v n="($1)" '$4 == p && $2 == n {print $1}'; }
# The agent's descendants: "pid state" per line.
descendants() {
  procstat | awk '{print $1, $4, $3}' | awk -v root="$agent" '
    { parent[$1] = $2; state[$1] = $3 }
    END { for (p in parent) { q = parent[p]; while (q != "" && q != root && q in parent) q = parent[q];
                              if (q == root) print p, state[p] } }'
}
# Descriptors other than sockets, and sockets: the HTTP client keeps a pool of connections that
# the control plane closes after a second idle, so their number at any moment varies a little.
fd_counts() {
  local f n=0 socks=0 target
  for f in "/proc/$agent/fd"/*; do
    target=$(readlink "$f" 2>/dev/null) || continue
    case $target in socket:*) socks=$((socks + 1)) ;; *) n=$((n + 1)) ;; esac
  done
  echo "$n $socks"
}
# Whether process $1 is the agent's guard of the step groups (a shell that lives as long as the agent
# once the first step has started, and is no step's).
is_guard() { tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -q "trap '' INT TERM HUP QUIT PIPE"; }
# The agent's children but its guard.
step_children() {
  local pid n=0
  for pid in $(procstat | awk -v p="$agent" '$4 == p {print $1}'); do is_guard "$pid" || n=$((n + 1)); done
  echo "$n"
}
sample() {  # prints: rss fds sockets threads children zombies
  local rss fds socks thr kids zombies best_fds=999999 best_socks=999999 best_thr=999999
  # Children first, while the probe step surely still runs.
  kids=$(step_children)
  for _ in 1 2 3; do
    read -r fds socks < <(fd_counts)
    thr=$(awk '/^Threads:/ {print $2}' "/proc/$agent/status")
    [ "$fds" -lt "$best_fds" ] && best_fds=$fds
    [ "$socks" -lt "$best_socks" ] && best_socks=$socks
    [ "$thr" -lt "$best_thr" ] && best_thr=$thr
    sleep 0.1
  done
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")
  zombies=$(descendants | awk '$2 == "Z"' | wc -l)
  echo "$rss $best_fds $best_socks $best_thr $kids $zombies"
}
leftover_workdirs() {  # entries of work/ other than job $1's work directory and its job record
  local n=0 name
  for d in "$tmp/state/work"/*; do
    [ -e "$d" ] || continue
    name=$(basename "$d")
    [ "$name" != "$1" ] && [ "$name" != "$1.job" ] && n=$((n + 1))
  done
  echo "$n"
}

printf '%-6s %-10s %-5s %-8s %-8s %-9s %-8s %-9s %s\n' jobs rss_kB fds sockets threads children zombies leftover elapsed
rows=()
started=$(date +%s)
for p in "${probes[@]}"; do
  id=$(printf 'soak-%04d' "$p")
  deadline=$(( $(date +%s) + 120 ))
  until [ -d "$tmp/state/work/$id" ] && [ -n "$(child_named sleep)" ]; do
    kill -0 "$agent" 2>/dev/null || fail "the agent ended"
    [ "$(date +%s)" -lt "$deadline" ] || fail "job $p did not start its probe step within 120 s"
    sleep 0.05
  done
  read -r rss fds socks thr kids zombies < <(sample)
  done_before=$(completed)
  left=$(leftover_workdirs "$id")
  printf '%-6s %-10s %-5s %-8s %-8s %-9s %-8s %-9s %ss\n' "$p" "$rss" "$fds" "$socks" "$thr" "$kids" "$zombies" "$left" \
    $(( $(date +%s) - started ))
  [ "$done_before" -eq $((p - 1)) ] || fail "at probe $p the control plane has $done_before completions, not $((p - 1))"
  rows+=("$p $rss $fds $socks $thr $kids $zombies $left")
done

# The control plane quits after the last report; then the agent is idle.
deadline=$(( $(date +%s) + 120 ))
while kill -0 "$plane" 2>/dev/null; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "the last job was not reported within 120 s"
  sleep 0.1
done
plane=''
sleep 1
read -r rss fds socks thr kids zombies < <(sample)
left=$(leftover_workdirs none)
idle_kids=$kids idle_zombies=$zombies idle_left=$left
printf '%-6s %-10s %-5s %-8s %-8s %-9s %-8s %-9s %ss\n' idle "$rss" "$fds" "$socks" "$thr" "$kids" "$zombies" "$left" \
  $(( $(date +%s) - started ))

# Outcomes as the kinds call for.
bad=0
for i in $(seq 1 "$jobs"); do
  case $(kind_of "$i") in
    timedout | failing) want=FAILED ;; cancelled) want=CANCELLED ;; *) want=PASSED ;;
  esac
  got=$(grep -m1 "^== build $(printf 'soak-%04d' "$i") finished: " "$tmp/plane.out" | awk '{print $5}')
  if [ "$got" != "$want" ]; then
    echo "soak: job $i ($(kind_of "$i")) finished ${got:-never}, not $want" >&2
    bad=1
  fi
done
artifacts=$(find "$tmp/artifacts" -type f 2>/dev/null | wc -l)
echo "jobs $jobs, reported $(completed), artifacts stored $artifacts, agent log lines $(wc -l < "$tmp/agent.log")"

[ "$check" = 1 ] || exit 0
# Flat from job 20 on.
base=''
min='' max=''
for r in "${rows[@]}"; do
  read -r p rss fds socks thr kids zombies left <<< "$r"
  [ "$p" -ge 20 ] || continue
  [ -n "$base" ] || { base=$p fds0=$fds thr0=$thr min=$rss max=$rss; }
  [ "$rss" -lt "$min" ] && min=$rss
  [ "$rss" -gt "$max" ] && max=$rss
  [ "$fds" = "$fds0" ] || { echo "soak: descriptors at job $p: $fds, at job $base: $fds0" >&2; bad=1; }
  [ "$thr" = "$thr0" ] || { echo "soak: threads at job $p: $thr, at job $base: $thr0" >&2; bad=1; }
  [ "$socks" -le 12 ] || { echo "soak: $socks sockets open at job $p" >&2; bad=1; }
  [ "$kids" = 1 ] || { echo "soak: $kids children at job $p" >&2; bad=1; }
  [ "$zombies" = 0 ] || { echo "soak: $zombies zombies at job $p" >&2; bad=1; }
  [ "$left" = 0 ] || { echo "soak: $left leftover work directories at job $p" >&2; bad=1; }
done
[ -n "$base" ] || fail "no measurement from job 20 on: run at least 20 jobs"
[ $((max - min)) -le 2048 ] || { echo "soak: RSS from job $base on ranged from $min kB to $max kB" >&2; bad=1; }
# Idle after the last job: nothing left running, nothing left behind.
[ "$idle_kids" = 0 ] && [ "$idle_zombies" = 0 ] && [ "$idle_left" = 0 ] ||
  { echo "soak: idle agent has $idle_kids children, $idle_zombies zombies, $idle_left work directories" >&2; bad=1; }
[ "$bad" = 0 ] || exit 1
echo "soak: flat"
