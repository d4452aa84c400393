#!/usr/bin/env bash
# The swarm stack (packaging/swarm/ferrolux-agent-stack.yml) on a swarm of two private engines
# (tests/docker/dockerd-fixture.sh started twice): the manager listens on 127.0.0.1, the worker on
# 127.0.0.2, and the agents use the host's network (tests/packaging/swarm-test-override.yml) to
# reach the local control plane on 127.0.0.1. The registration token is a docker secret.
#  - 4 replicas, spread over both nodes, run 12 jobs, each once, all passed.
#  - A rolling update while every agent runs a build drains them one at a time: no build fails,
#    every build runs once, each old agent exits 0 after "received SIGQUIT, draining", and the new
#    tasks go on with the agent tokens kept in their slots' volumes (no second registration). The
#    builds wait at a gate (a port on loopback that starts listening) until the first agent has
#    begun its drain, so that agent finishes a build after the drain request.
#  - `docker stack rm` leaves no service, task container or step process; the test then removes
#    the secret, the volumes, the swarm and docker_gwbridge, and checks that nothing is left.
# Prints the jobs per second and how long the rolling update took.
# Needs root and the image on the engine of DOCKER_HOST.
# Usage: tests/packaging/swarm_test.sh IMAGE DEVPLANE-BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

[ $# -eq 2 ] || { echo "usage: $0 IMAGE DEVPLANE-BINARY" >&2; exit 2; }
image=$1 devplane=$2
[ -n "${DOCKER_HOST:-}" ] || fail "DOCKER_HOST is not set (the engine that has the image)"
fixture=$top/tests/docker/dockerd-fixture.sh
stack_file=$top/packaging/swarm/ferrolux-agent-stack.yml

work=$(mktemp -d /tmp/fx-swarm.XXXXXX)
stack=fxswarm
plane_pid='' git_pid='' gate_pid=''
m=$work/m w=$work/w
onM() { DOCKER_HOST=unix://$m/docker.sock docker "$@"; }
onW() { DOCKER_HOST=unix://$w/docker.sock docker "$@"; }
cleanup() {
  onM stack rm "$stack" >/dev/null 2>&1 || true
  onW swarm leave --force >/dev/null 2>&1 || true
  onM swarm leave --force >/dev/null 2>&1 || true
  "$fixture" stop "$w" >/dev/null 2>&1 || true
  "$fixture" stop "$m" >/dev/null 2>&1 || true
  [ -z "$plane_pid" ] || kill "$plane_pid" 2>/dev/null || true
  [ -z "$git_pid" ] || kill "$git_pid" 2>/dev/null || true
  [ -z "$gate_pid" ] || kill "$gate_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$fixture" start "$m" 2>"$work/m.log" &
m_start=$!
"$fixture" start "$w" 2>"$work/w.log" &
w_start=$!
wait "$m_start" || { cat "$work/m.log" >&2; fail "the manager's engine did not start"; }
wait "$w_start" || { cat "$work/w.log" >&2; fail "the worker's engine did not start"; }
docker save "$image" >"$work/image.tar" || fail "no image $image on $DOCKER_HOST"
onM load -q -i "$work/image.tar" >/dev/null
onW load -q -i "$work/image.tar" >/dev/null
rm "$work/image.tar"

# The swarm, on loopback addresses only.
# The vxlan port of the data path (no overlay network is used) must be below 49152.
mport=$(freePort) wport=$(freePort) dport=$((10000 + RANDOM % 20000))
onM swarm init --listen-addr "127.0.0.1:$mport" --advertise-addr "127.0.0.1:$mport" \
  --data-path-addr 127.0.0.1 --data-path-port "$dport" >/dev/null || fail "swarm init failed"
onW swarm join --listen-addr "127.0.0.2:$wport" --advertise-addr "127.0.0.2:$wport" --data-path-addr 127.0.0.2 \
  --token "$(onM swarm join-token -q worker)" "127.0.0.1:$mport" >/dev/null || fail "swarm join failed"
[ "$(onM node ls -q | wc -l)" -eq 2 ] || fail "the swarm does not have two nodes"

git init -q --bare -b main "$work/repo.git"
git init -q -b main "$work/src"
echo "swarm test" >"$work/src/README"
git -C "$work/src" add README
git -C "$work/src" -c user.name=test -c user.email=test@localhost commit -qm "one commit"
git -C "$work/src" push -q "$work/repo.git" main
sha=$(git -C "$work/src" rev-parse HEAD)
# The agents clone over the control plane's host network: a git daemon on loopback serves it.
gport=$(freePort)
git daemon --reuseaddr --listen=127.0.0.1 --port="$gport" --base-path="$work" --export-all "$work" \
  >"$work/git-daemon.log" 2>&1 &
git_pid=$!

# 12 short jobs, then 8 that wait at the gate, during which the rolling update comes.
tport=$(freePort)
job() {
  printf '{"buildId": "%s", "buildNumber": %d, "pipelineId": "swarm", "pipelineName": "swarm", "repoUrl": "git://127.0.0.1:%s/repo.git", "branch": "main", "commitSha": "%s", "steps": [{"name": "run", "run": "%s"}]}' \
    "$1" "$2" "$gport" "$sha" "$3"
}
{
  echo '{"jobs": ['
  for n in $(seq 12); do job "sw-$n" "$n" "echo sw-$n ran on \$FERROLUX_AGENT_NAME"; echo ','; done
  for n in $(seq 8); do
    job "up-$n" "$((12 + n))" "echo up-$n running; until bash -c ': </dev/tcp/127.0.0.1/$tport' 2>/dev/null; do sleep 0.2; done; echo up-$n done"
    [ "$n" -eq 8 ] || echo ','
  done
  echo ']}'
} >"$work/jobs.json"
"$devplane" -listen 127.0.0.1:0 -port-file "$work/port" -jobs "$work/jobs.json" \
  -registration-token swarm-registration >"$work/plane.out" 2>"$work/plane.err" &
plane_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the local control plane did not start: $(cat "$work/plane.err")"
port=$(cat "$work/port")

show() {
  echo "--- control plane" >&2; tail -n 60 "$work/plane.out" >&2
  echo "--- tasks" >&2; onM service ps --no-trunc "${stack}_agent" >&2 || true
  echo "--- agents" >&2; onM service logs --raw "${stack}_agent" 2>&1 | tail -n 60 >&2 || true
}
count() { grep -c -- "$1" "$work/plane.out" || true; }
waitFor() { # PATTERN COUNT what
  for _ in $(seq 1800); do
    [ "$(count "$1")" -lt "$2" ] || return 0
    sleep 0.05
  done
  show
  fail "$3"
}

printf %s swarm-registration | onM secret create ferrolux_registration_token - >/dev/null
start=$(date +%s.%N)
FERROLUX_IMAGE=$image FERROLUX_URL=http://127.0.0.1:$port FX_METRICS_BASE=$((2000 + RANDOM % 4000)) \
  onM stack deploy --resolve-image never -c "$stack_file" -c "$here/swarm-test-override.yml" "$stack" >"$work/deploy.log" 2>&1 ||
  { cat "$work/deploy.log" >&2; fail "docker stack deploy failed"; }
waitFor '^== build sw-[0-9]* handed out' 1 "no agent claimed a job"
first=$(date +%s.%N)
waitFor '^== build sw-[0-9]* finished:' 12 "the 12 jobs did not finish"
elapsed=$(secondsSince "$first")
for n in $(seq 12); do
  [ "$(count "^== build sw-$n handed out$")" -eq 1 ] || fail "sw-$n was not handed out once"
  grep -qx "== build sw-$n finished: PASSED" "$work/plane.out" || { show; fail "sw-$n did not pass"; }
done
[ "$(count '^== agent registered: ')" -eq 4 ] || { show; fail "$(count '^== agent registered: ') agents registered, want 4"; }
on_m=$(onM ps -q --filter "name=${stack}_agent" | wc -l)
on_w=$(onW ps -q --filter "name=${stack}_agent" | wc -l)
[ "$((on_m + on_w))" -eq 4 ] && [ "$on_m" -gt 0 ] && [ "$on_w" -gt 0 ] ||
  fail "the 4 agents do not run on both nodes ($on_m on the manager, $on_w on the worker)"
echo "jobs per second: $(awk -v t="$elapsed" 'BEGIN { printf "%.1f", 12 / t }') (12 jobs in ${elapsed}s on 4 replicas; $(secondsSince "$start")s from the deploy)"
pass "4 replicas on 2 nodes ran 12 jobs, each once"

# The rolling update, while all four agents are in a build.
waitFor '^up-[0-9]* running$' 4 "the agents did not all start a long build"
ustart=$(date +%s.%N)
onM service update --detach=false --force --quiet "${stack}_agent" >"$work/update.log" 2>&1 &
update=$!
# The first agent to go has been asked to drain while its build waits at the gate.
first_drained=
for _ in $(seq 1200); do
  for e in onM onW; do
    for c in $($e ps -aq --filter "name=${stack}_agent"); do
      if $e logs "$c" 2>&1 | grep -c 'received SIGQUIT, draining' >/dev/null; then first_drained="$e $c"; break 3; fi
    done
  done
  sleep 0.1
done
[ -n "$first_drained" ] || { show; fail "no agent was asked to drain"; }
if grep -q '^== build up-[0-9]* finished' "$work/plane.out"; then show; fail "a build passed the closed gate"; fi
python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
while True: s.accept()[0].close()' "$tport" &
gate_pid=$!
code=0
wait "$update" || code=$?
[ "$code" -eq 0 ] || { cat "$work/update.log" >&2; show; fail "the rolling update failed"; }
# The update is done once the last new task has been watched for its monitor period.
ustate=
for _ in $(seq 600); do
  ustate=$(onM service inspect -f '{{.UpdateStatus.State}}' "${stack}_agent")
  [ "$ustate" = updating ] || break
  sleep 0.1
done
utook=$(secondsSince "$ustart")
[ "$ustate" = completed ] || { show; fail "the update ended $ustate"; }
waitFor '^== build up-[0-9]* finished:' 8 "the builds across the update did not all finish"
for n in $(seq 8); do
  [ "$(count "^== build up-$n handed out$")" -eq 1 ] || fail "up-$n was not handed out once"
  grep -qx "== build up-$n finished: PASSED" "$work/plane.out" || { show; fail "up-$n did not pass across the rolling update"; }
done
if grep -q 'finished: FAILED' "$work/plane.out"; then show; fail "a build failed"; fi
[ "$(count '^== agent registered: ')" -eq 4 ] || { show; fail "the updated agents registered again instead of keeping their tokens"; }
# Each old agent's container, on its node: drained, exit status 0.
drained=0
for e in onM onW; do
  for c in $($e ps -aq --filter "name=${stack}_agent" --filter status=exited); do
    code=$($e inspect -f '{{.State.ExitCode}}' "$c")
    [ "$code" -eq 0 ] || { $e logs "$c" >&2 2>&1; fail "an old agent exited with status $code"; }
    $e logs "$c" 2>&1 | grep -c 'received SIGQUIT, draining' >/dev/null || { $e logs "$c" >&2 2>&1; fail "an old agent did not log its drain"; }
    drained=$((drained + 1))
  done
done
[ "$drained" -eq 4 ] || { show; fail "$drained old agents drained, want 4"; }
# shellcheck disable=SC2086
first_log=$(${first_drained% *} logs "${first_drained#* }" 2>&1)
sed -n '/received SIGQUIT, draining/,$p' <<<"$first_log" | grep -c 'finished: PASSED' >/dev/null ||
  { echo "$first_log" >&2; fail "the first agent did not finish its build after the drain request"; }
old=$(onM service ps --filter desired-state=shutdown --format '{{.CurrentState}}|{{.Error}}' "${stack}_agent")
[ "$(grep -c '^Shutdown' <<<"$old")" -eq 4 ] || { show; fail "the old tasks did not all end: $old"; }
grep -q '|.' <<<"$old" && { show; fail "an old task ended with an error: $old"; }
echo "rolling update of 4 agents, one at a time, the first drained in a build: ${utook}s"
pass "the rolling update drains each agent: no build failed, the tokens were kept"

# Removal.
onM stack rm "$stack" >/dev/null
gone=
for _ in $(seq 600); do
  if [ -z "$(onM service ls -q)" ] && [ -z "$(onM ps -aq)" ] && [ -z "$(onW ps -aq)" ]; then gone=1; break; fi
  sleep 0.1
done
[ -n "$gone" ] || fail "docker stack rm left containers: $(onM ps -a; onW ps -a)"
onM secret rm ferrolux_registration_token >/dev/null
for n in 1 2 3 4; do
  onM volume rm "ferrolux-agent-state-$n" >/dev/null 2>&1 || true
  onW volume rm "ferrolux-agent-state-$n" >/dev/null 2>&1 || true
done
onW swarm leave >/dev/null
onM swarm leave --force >/dev/null
for e in onM onW; do
  $e network rm docker_gwbridge >/dev/null 2>&1 || true
  left=$($e network ls --format '{{.Name}}' | grep -vx 'host\|none' || true)
  [ -z "$left" ] || fail "networks left: $left"
  [ -z "$($e volume ls -q)" ] || fail "volumes left: $($e volume ls -q)"
  [ -z "$($e ps -aq)" ] || fail "containers left"
done
pass "docker stack rm leaves nothing (secret, volumes, swarm and docker_gwbridge removed by the test)"
