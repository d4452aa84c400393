#!/usr/bin/env bash
# The demo: builds the agent and the local control plane, makes a small git repository, hands one job
# to the agent through the local control plane, shows the build log as it streams in and the outcome,
# then stops both. Installs what it needs from Debian's packages first.
#
# Usage: scripts/demo.sh [--docker]
#   --docker  runs the steps with the docker executor: against the engine at DOCKER_HOST when it is
#             set (with the image FERROLUX_TEST_DOCKER_IMAGE, by default ferrolux-test-busybox:latest),
#             else against a private engine that tests/docker/dockerd-fixture.sh starts for the demo,
#             with a busybox image it imports.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

executor=shell
case "${1:-}" in
  "") ;;
  --docker) executor=docker ;;
  *) echo "usage: $0 [--docker]" >&2; exit 2 ;;
esac

scripts/install-deps.sh git

if [ ! -f build/CMakeCache.txt ]; then
  cmake --preset ci >/dev/null
fi
cmake --build build -j "${FERROLUX_JOBS:-$(nproc)}" --target ferrolux-agent ferrolux-devplane >/dev/null

demo="$top/.demo"
rm -rf "$demo"
mkdir -p "$demo"

# A repository with a build script, served over file://.
git init -q --bare -b main "$demo/repo.git"
git init -q -b main "$demo/work"
cat > "$demo/work/build.sh" <<'SH'
#!/bin/sh
echo "building $(basename "$PWD") at $(cut -c1-7 .git/HEAD)"
mkdir -p out && echo "hello from the demo build" > out/hello.txt
echo "the deploy token is $DEMO_TOKEN (it never reaches the log)"
SH
chmod +x "$demo/work/build.sh"
git -C "$demo/work" add build.sh
git -C "$demo/work" -c user.name=demo -c user.email=demo@localhost commit -qm "demo build script"
git -C "$demo/work" push -q "$demo/repo.git" main
sha=$(git -C "$demo/work" rev-parse HEAD)

cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "${plane_pid:-}" ] && kill "$plane_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -z "${engine:-}" ] || "$top/tests/docker/dockerd-fixture.sh" stop "$engine" || true
}
trap cleanup EXIT

engine=
image=
if [ "$executor" = docker ]; then
  if [ -z "${DOCKER_HOST:-}" ]; then
    engine=$(mktemp -d /tmp/fx-demo-engine.XXXXXX)
    tests/docker/dockerd-fixture.sh start "$engine"
    # shellcheck disable=SC1091
    source "$engine/env"
  fi
  image=${FERROLUX_TEST_DOCKER_IMAGE:-ferrolux-test-busybox:latest}
  if ! docker image inspect "$image" >/dev/null 2>&1; then
    echo "== the engine at $DOCKER_HOST has no image $image (tests/docker/dockerd-fixture.sh imports it)" >&2
    exit 1
  fi
  echo "== docker executor: engine at $DOCKER_HOST, image $image"
fi

cat > "$demo/jobs.json" <<JSON
{"jobs": [{
  "buildId": "demo-1", "buildNumber": 1, "pipelineId": "demo", "pipelineName": "demo-pipeline",
  "repoUrl": "file://$demo/repo.git", "branch": "main", "commitSha": "$sha", "image": "$image",
  "steps": [
    {"name": "build", "run": "./build.sh"},
    {"name": "test", "run": "test -s out/hello.txt && echo tests passed"}
  ],
  "artifactPaths": ["out/*.txt"],
  "secrets": {"DEMO_TOKEN": "s3cr3t-demo-value"}
}]}
JSON

build/bin/ferrolux-devplane -listen 127.0.0.1:0 -port-file "$demo/port" -jobs "$demo/jobs.json" \
  -artifacts "$demo/artifacts" -registration-token demo-registration -quit-after-last-job &
plane_pid=$!
for _ in $(seq 100); do [ -s "$demo/port" ] && break; sleep 0.1; done
port=$(cat "$demo/port")
echo "== local control plane on http://127.0.0.1:$port"

build/bin/ferrolux-agent -url "http://127.0.0.1:$port" -registration-token demo-registration \
  -state-dir "$demo/state" -executor "$executor" -name demo-agent -labels linux,demo 2>"$demo/agent.log" &
agent_pid=$!

# The control plane ends after the job's complete message.
status=1
for _ in $(seq 1200); do
  if ! kill -0 "$plane_pid" 2>/dev/null; then
    wait "$plane_pid" && status=0
    plane_pid=
    break
  fi
  sleep 0.1
done
[ "$status" -eq 0 ] || echo "== the job did not finish within two minutes" >&2
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=
echo "== agent log"
cat "$demo/agent.log"
if [ -d "$demo/artifacts" ]; then
  echo "== artifacts received"
  find "$demo/artifacts" -type f | sed "s|$demo/||"
fi
exit $status
