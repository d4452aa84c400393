#!/usr/bin/env bash
# The container image on the private Docker engine (DOCKER_HOST, tests/docker/dockerd-fixture.sh):
# the image's agent, on the host network, registers with the local control plane on the host's
# loopback and runs two builds of one pipeline with the docker executor through the engine's
# mounted socket (two steps each, a cache that the second build restores, an artifact); its state
# folder is mounted at the same path inside and outside, as the README's recipe does. The image
# runs the agent as uid and gid 10001, declares no volume, and its health check asks the agent's
# /healthz: healthy once the agent is online, failing where nothing answers. Then
# `docker stop` during a third build's long step ends it in order: the build is reported as stopped,
# its step container is gone, the agent logs "received SIGTERM, stopping" and exits with status 0.
# Usage: tests/packaging/image_test.sh IMAGE DEVPLANE-BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

[ $# -eq 2 ] || { echo "usage: $0 IMAGE DEVPLANE-BINARY" >&2; exit 2; }
image=$1 devplane=$2
[ -n "${DOCKER_HOST:-}" ] || fail "DOCKER_HOST is not set (the private engine)"
step_image=${FERROLUX_TEST_DOCKER_IMAGE:-ferrolux-test-busybox:latest}
sock=${DOCKER_HOST#unix://}
[ -S "$sock" ] || fail "no socket at $sock"

work=$(mktemp -d /tmp/fx-image-test.XXXXXX)
name=fx-image-test-$$
plane_pid=
cleanup() {
  docker rm -f "$name" >/dev/null 2>&1 || true
  [ -z "$plane_pid" ] || kill "$plane_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The state folder belongs to the image's ferrolux user, whose ids are fixed.
uid=$(docker run --rm --entrypoint id "$image" -u)
gid=$(docker run --rm --entrypoint id "$image" -g)
[ "$uid:$gid" = 10001:10001 ] || fail "the image's agent runs as $uid:$gid, want 10001:10001"
[ "$(docker image inspect -f '{{.Config.User}}' "$image")" = 10001:10001 ] || fail "the image's USER is not 10001:10001"
volumes=$(docker image inspect -f '{{json .Config.Volumes}}' "$image")
[ "$volumes" = null ] || [ "$volumes" = '{}' ] || fail "the image declares volumes: $volumes"
state=$work/state
install -d -o "$uid" -g "$gid" -m 0750 "$state"

# The repository, mounted read-only at the same path and owned by the image's user.
git init -q --bare -b main "$work/repo.git"
git init -q -b main "$work/src"
echo "image test" >"$work/src/README"
git -C "$work/src" add README
git -C "$work/src" -c user.name=test -c user.email=test@localhost commit -qm "one commit"
git -C "$work/src" push -q "$work/repo.git" main
sha=$(git -C "$work/src" rev-parse HEAD)
# git refuses a repository of another user.
chown -R "$uid:$gid" "$work/repo.git"

job() {
  local id=$1 n=$2
  cat <<JSON
{"buildId": "$id", "buildNumber": $n, "pipelineId": "image-pipeline", "pipelineName": "image",
 "repoUrl": "file://$work/repo.git", "branch": "main", "commitSha": "$sha", "image": "$step_image",
 "steps": [
   {"name": "build", "run": "mkdir -p deps out; if [ -f deps/marker ]; then echo \"cache restored: \$(cat deps/marker)\"; else echo cache empty; fi; echo $id > deps/marker; echo built by $id > out/result.txt"},
   {"name": "check", "run": "cat out/result.txt && echo step two of $id"}
 ],
 "cachePaths": ["deps"], "artifactPaths": ["out/*.txt"]}
JSON
}
long_job() {
  cat <<JSON
{"buildId": "image-3", "buildNumber": 3, "pipelineId": "image-pipeline", "pipelineName": "image",
 "repoUrl": "file://$work/repo.git", "branch": "main", "commitSha": "$sha", "image": "$step_image",
 "steps": [{"name": "long", "run": "echo long step started; sleep 120; echo long step ended"}]}
JSON
}
printf '{"jobs": [%s, %s, %s]}\n' "$(job image-1 1)" "$(job image-2 2)" "$(long_job)" >"$work/jobs.json"

"$devplane" -listen 127.0.0.1:0 -port-file "$work/port" -jobs "$work/jobs.json" \
  -artifacts "$work/artifacts" -registration-token image-registration >"$work/plane.out" 2>"$work/plane.err" &
plane_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the local control plane did not start: $(cat "$work/plane.err")"
port=$(cat "$work/port")

sock_gid=$(stat -c %g "$sock")
metrics=127.0.0.1:$(freePort)
docker run -d --name "$name" --network host \
  -e FERROLUX_LISTEN_METRICS="$metrics" --health-interval 1s --health-start-period 0s \
  -v "$state:$state" -e FERROLUX_STATE_DIR="$state" \
  -v "$sock:/var/run/docker.sock" --group-add "$sock_gid" \
  -v "$work/repo.git:$work/repo.git:ro" \
  -e FERROLUX_URL="http://127.0.0.1:$port" -e FERROLUX_REGISTRATION_TOKEN=image-registration \
  -e FERROLUX_EXECUTOR=docker -e FERROLUX_AGENT_NAME=image-agent \
  "$image" >/dev/null

for _ in $(seq 1200); do
  [ "$(grep -c '^== build image-[12] finished:' "$work/plane.out")" -lt 2 ] || break
  [ "$(docker inspect -f '{{.State.Running}}' "$name")" = true ] || break
  sleep 0.1
done
show() {
  echo "--- control plane" >&2; cat "$work/plane.out" >&2
  echo "--- agent" >&2; docker logs "$name" >&2 2>&1 || true
}
for id in image-1 image-2; do
  grep -qx "== build $id finished: PASSED" "$work/plane.out" || { show; fail "build $id did not pass"; }
  grep -q "step two of $id" "$work/plane.out" || { show; fail "the log of $id lacks its second step"; }
  [ "$(cat "$work/artifacts/$id/result.txt" 2>/dev/null)" = "built by $id" ] ||
    { show; fail "no artifact result.txt of $id"; }
done
grep -q '^cache empty$' "$work/plane.out" || { show; fail "the first build did not start without a cache"; }
grep -q '^cache restored: image-1$' "$work/plane.out" || { show; fail "the second build did not get the first one's cache"; }
grep -q "agent registered: image-agent" "$work/plane.out" || { show; fail "the agent did not register as image-agent"; }
[ -s "$state/agent.token" ] || fail "no agent token in the mounted state folder"
[ "$(stat -c %u "$state/agent.token")" = "$uid" ] || fail "the agent token does not belong to the image's user"
pass "the image's agent ran two docker builds (cache restored, artifacts stored)"

# The health check: healthy with the agent online; a check of an address where nothing listens fails.
health=
for _ in $(seq 300); do
  health=$(docker inspect -f '{{.State.Health.Status}}' "$name")
  [ "$health" != healthy ] || break
  sleep 0.1
done
[ "$health" = healthy ] || { docker inspect -f '{{json .State.Health}}' "$name" >&2; fail "the container is $health, not healthy"; }
if docker exec -e FERROLUX_LISTEN_METRICS="127.0.0.1:$(freePort)" "$name" ferrolux-agent-healthcheck >/dev/null 2>&1; then
  fail "the health check passes where nothing listens"
fi
pass "the health check asks /healthz on $metrics: healthy"

for _ in $(seq 600); do
  grep -q '^long step started$' "$work/plane.out" && break
  sleep 0.1
done
grep -q '^long step started$' "$work/plane.out" || { show; fail "the long step of image-3 did not start"; }
[ -n "$(docker ps -q --filter name=frv-image-3-)" ] || fail "no step container for image-3"

# docker stop: SIGTERM to tini, which hands it to the agent; an orderly stop ends the running
# build, reports it and exits 0.
start=$(date +%s.%N)
docker stop -t 15 "$name" >/dev/null
took=$(secondsSince "$start")
code=$(docker inspect -f '{{.State.ExitCode}}' "$name")
docker logs "$name" >"$work/agent.log" 2>&1
echo "docker stop took ${took}s, exit status $code"
grep -q 'received SIGTERM, stopping' "$work/agent.log" || { cat "$work/agent.log" >&2; fail "no \"received SIGTERM, stopping\" in the agent's log"; }
[ "$code" -eq 0 ] || { cat "$work/agent.log" >&2; fail "docker stop: exit status $code, want 0"; }
grep -qx '== build image-3 finished: FAILED agent stopped by SIGTERM' "$work/plane.out" ||
  { show; fail "the running build was not reported as stopped"; }
if grep -q '^long step ended$' "$work/plane.out"; then fail "the long step ran to its end"; fi
left=$(docker ps -aq --filter name=frv-)
[ -z "$left" ] || fail "step containers left: $left"
pass "docker stop ends the running build and the agent in order (exit status 0)"
