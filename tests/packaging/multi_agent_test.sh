#!/usr/bin/env bash
# Several agents on one machine: N agents, each with its own state folder, against one local control
# plane that holds M short jobs of one pipeline (a cache path each). Checks that every job was
# handed out once, ran exactly once and was reported once (PASSED), that each job ran in the work
# folder of the agent that claimed it and restored only caches of that agent's own earlier jobs,
# that each agent's cache holds exactly its own jobs' entries and its work folder is empty at the
# end, that no step process is left, and that all of them stop with status 0 on SIGTERM. With
# --docker the steps run in containers on the engine of DOCKER_HOST (the private engine of
# tests/docker/dockerd-fixture.sh), and no container name is used twice. Prints the jobs per second
# and the agents' resident memory.
#
# Usage: tests/packaging/multi_agent_test.sh AGENT DEVPLANE [--docker] [--agents N] [--jobs M]
#        (defaults: 8 agents; 100 jobs, 16 with --docker)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

[ $# -ge 2 ] || { echo "usage: $0 AGENT DEVPLANE [--docker] [--agents N] [--jobs M]" >&2; exit 2; }
agent_bin=$1 devplane=$2
shift 2
executor=shell agents=8 jobs=
while [ $# -gt 0 ]; do
  case "$1" in
    --docker) executor=docker ;;
    --agents) agents=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$jobs" ] || { [ "$executor" = docker ] && jobs=16 || jobs=100; }
image=
if [ "$executor" = docker ]; then
  [ -n "${DOCKER_HOST:-}" ] || fail "--docker needs DOCKER_HOST (the private engine)"
  image=${FERROLUX_TEST_DOCKER_IMAGE:-ferrolux-test-busybox:latest}
fi

work=$(mktemp -d /tmp/fx-multi.XXXXXX)
# Build ids carry this run's prefix, so that its processes and containers can be told apart.
prefix=mt$$x$RANDOM
pids=()
plane_pid=
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ -z "$plane_pid" ] || kill "$plane_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

git init -q --bare -b main "$work/repo.git"
git init -q -b main "$work/seed"
echo "several agents" >"$work/seed/README"
git -C "$work/seed" add README
git -C "$work/seed" -c user.name=test -c user.email=test@localhost commit -qm "one commit"
git -C "$work/seed" push -q "$work/repo.git" main
sha=$(git -C "$work/seed" rev-parse HEAD)

# Each step prints one line naming its build, the folder it ran in and the cache entries it found,
# then adds its own entry to the cache.
{
  echo '{"jobs": ['
  for n in $(seq "$jobs"); do
    id=$prefix-$n
    [ "$n" -eq 1 ] || echo ','
    printf '{"buildId": "%s", "buildNumber": %d, "pipelineId": "multi", "pipelineName": "multi",' "$id" "$n"
    printf ' "repoUrl": "file://%s", "branch": "main", "commitSha": "%s", "image": "%s",' "$work/repo.git" "$sha" "$image"
    # shellcheck disable=SC2016
    printf ' "cachePaths": ["deps"], "steps": [{"name": "run", "run": "mkdir -p deps; echo \\"ran %s in $PWD restored [$(ls deps | tr \\"\\\\n\\" \\" \\")]\\"; touch deps/%s; sleep 0.05"}]}' "$id" "$id"
  done
  echo ']}'
} >"$work/jobs.json"

"$devplane" -listen 127.0.0.1:0 -port-file "$work/port" -jobs "$work/jobs.json" \
  -registration-token multi-registration >"$work/plane.out" 2>"$work/plane.err" &
plane_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the local control plane did not start: $(cat "$work/plane.err")"
port=$(cat "$work/port")

if [ "$executor" = docker ]; then since=$(date +%s); fi
start=$(date +%s.%N)
for i in $(seq "$agents"); do
  mkdir -p "$work/agent$i"
  env -i PATH="$PATH" HOME="$work/agent$i" LANG=C.UTF-8 ${DOCKER_HOST:+DOCKER_HOST=$DOCKER_HOST} \
    "$agent_bin" -url "http://127.0.0.1:$port" -registration-token multi-registration \
    -state-dir "$work/agent$i/state" -name "agent$i" -executor "$executor" \
    2>"$work/agent$i/log" &
  pids+=($!)
done

finished() { grep -c "^== build $prefix-[0-9]* finished:" "$work/plane.out" || true; }
for _ in $(seq 6000); do
  [ "$(finished)" -lt "$jobs" ] || break
  sleep 0.05
done
elapsed=$(secondsSince "$start")
[ "$(finished)" -ge "$jobs" ] || { tail -n 30 "$work"/agent*/log >&2; fail "only $(finished) of $jobs builds finished"; }

# Memory while the agents wait for work: resident now, and the peak of each process.
rss=0 hwm=0
for p in "${pids[@]}"; do
  kill -0 "$p" 2>/dev/null || fail "agent process $p ended"
  rss=$((rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")))
  hwm=$((hwm + $(awk '/^VmHWM:/ {print $2}' "/proc/$p/status")))
done

# Which agent ran which build, from the agents' own logs.
declare -A owner
for i in $(seq "$agents"); do
  while read -r id; do
    [ -z "${owner[$id]:-}" ] || fail "build $id started on agent${owner[$id]} and agent$i"
    owner[$id]=$i
  done < <(sed -n "s/.* started (\($prefix-[0-9]*\))$/\1/p" "$work/agent$i/log")
done

declare -A seen
for n in $(seq "$jobs"); do
  id=$prefix-$n
  [ "$(grep -c "^== build $id handed out$" "$work/plane.out")" -eq 1 ] || fail "build $id was not handed out once"
  [ "$(grep -c "^== build $id finished:" "$work/plane.out")" -eq 1 ] || fail "build $id was not reported once"
  grep -qx "== build $id finished: PASSED" "$work/plane.out" ||
    fail "build $id: $(grep "^== build $id finished:" "$work/plane.out")"
  lines=$(grep "^ran $id in " "$work/plane.out" || true)
  [ "$(grep -c . <<<"$lines")" -eq 1 ] || fail "build $id ran $(grep -c . <<<"$lines") times"
  i=${owner[$id]:-}
  [ -n "$i" ] || fail "no agent logged the start of $id"
  # The folder the step ran in: the claiming agent's work folder of this build (the container's
  # /workspace with docker).
  dir=$(sed -n 's/^ran [^ ]* in \(.*\) restored \[.*\]$/\1/p' <<<"$lines")
  if [ "$executor" = shell ]; then
    [ "$dir" = "$work/agent$i/state/work/$id/src" ] || fail "build $id of agent$i ran in $dir"
  else
    [ "$dir" = /workspace ] || fail "build $id ran in $dir"
  fi
  # What it restored: entries of the same agent's earlier builds only.
  # shellcheck disable=SC2013
  for entry in $(sed -n 's/.* restored \[\(.*\)\]$/\1/p' <<<"$lines"); do
    [ "${owner[$entry]:-}" = "$i" ] || fail "build $id on agent$i restored $entry of agent${owner[$entry]:-?}"
    [ -n "${seen[$entry]:-}" ] || fail "build $id restored $entry before it had finished"
  done
  seen[$id]=1
done

# Each agent's cache holds its own builds' entries and nothing else; its work folder is empty.
for i in $(seq "$agents"); do
  want=$(for id in "${!owner[@]}"; do if [ "${owner[$id]}" = "$i" ]; then echo "$id"; fi; done | sort)
  got=$(find "$work/agent$i/state/cache/multi/deps" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort || true)
  [ "$got" = "$want" ] || fail "agent$i's cache holds [$(paste -sd' ' <<<"$got")], its builds were [$(paste -sd' ' <<<"$want")]"
  if [ -d "$work/agent$i/state/work" ] && [ -n "$(ls -A "$work/agent$i/state/work")" ]; then
    fail "agent$i's work folder is not empty: $(ls "$work/agent$i/state/work")"
  fi
done

# No step process is left: none whose command line names a build of this run.
# (The pattern "$prefix[-]" does not match grep's own command line.)
left=$(grep -l -a "${prefix}[-]" /proc/[0-9]*/cmdline 2>/dev/null || true)
[ -z "$left" ] || fail "step processes left: $(for f in $left; do tr '\0' ' ' <"$f" 2>/dev/null; echo; done)"

if [ "$executor" = docker ]; then
  # One container per step, each name used once, none left.
  names=$(docker events --since "$since" --until "$(($(date +%s) + 1))" --filter type=container --filter event=create \
    --format '{{.Actor.Attributes.name}}' | grep "^frv-$prefix-" || true)
  [ "$(grep -c . <<<"$names")" -eq "$jobs" ] || fail "$(grep -c . <<<"$names") containers made for $jobs steps"
  [ -z "$(sort <<<"$names" | uniq -d)" ] || fail "container names used twice: $(sort <<<"$names" | uniq -d)"
  [ -z "$(docker ps -aq --filter "name=frv-$prefix-")" ] || fail "step containers left"
fi

# Stopping them all at once, as `systemctl stop 'ferrolux-agent@*'` does: each idle agent exits 0.
for p in "${pids[@]}"; do kill -TERM "$p"; done
for n in "${!pids[@]}"; do
  p=${pids[$n]} i=$((n + 1))
  for _ in $(seq 150); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$p" 2>/dev/null && fail "agent$i still runs 15 s after SIGTERM"
  code=0
  wait "$p" || code=$?
  [ "$code" -eq 0 ] || fail "agent$i exited with status $code after SIGTERM"
  grep -q 'received SIGTERM, stopping' "$work/agent$i/log" || fail "agent$i did not log the stop"
done
pids=()

per_agent=$(for i in $(seq "$agents"); do grep -c " started ($prefix-" "$work/agent$i/log" || true; done | paste -sd' ')
pass "$agents agents ($executor) ran $jobs jobs, each once, each reported once; builds per agent: $per_agent"
echo "jobs per second: $(awk -v n="$jobs" -v t="$elapsed" 'BEGIN { printf "%.1f", n / t }') ($jobs jobs in ${elapsed}s)"
echo "agents' resident memory: $((rss / 1024)) MiB in total while idle, sum of peaks $((hwm / 1024)) MiB ($agents agents)"
