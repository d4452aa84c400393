#!/usr/bin/env bash
# CI stage: the docker executor against a real Docker engine. Starts the private engine of
# tests/docker/dockerd-fixture.sh (installing docker.io and busybox-static when missing), runs the
# docker integration tests, the demo with --docker and the short docker benchmark against it, stops
# the engine, and checks that the agent then refuses to start with the docker executor.
# Reuses the build of scripts/test.sh (build/, the ci preset).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bin=build/bin
if [ ! -x "$bin/integration_tests" ] || [ ! -x "$bin/ferrolux-agent" ] || [ ! -x "$bin/log_sink" ]; then
  echo "ci-docker: build first (scripts/test.sh)" >&2
  exit 1
fi

tests/docker/dockerd-fixture.sh install
engine=$(mktemp -d /tmp/fx-ci-engine.XXXXXX)
cleanup() { "$top/tests/docker/dockerd-fixture.sh" stop "$engine" || true; }
trap cleanup EXIT
timeout 180 tests/docker/dockerd-fixture.sh start "$engine"
# shellcheck disable=SC1091
source "$engine/env"

echo "== docker integration tests (DOCKER_HOST=$DOCKER_HOST)"
out=$(mktemp /tmp/fx-ci-docker.XXXXXX)
status=0
timeout 600 "$bin/integration_tests" --gtest_filter='DockerExecutorTest.*:StateDirAgentTest.*:DockerWorkMountTest.*' 2>&1 | tee "$out" || status=$?
if grep -q '^\[  SKIPPED \]' "$out"; then
  echo "ci-docker: docker tests were skipped although the engine is up" >&2
  status=1
fi
grep -q '^\[  PASSED  \] [1-9]' "$out" || status=1
rm -f "$out"
[ "$status" -eq 0 ] || { echo "ci-docker: docker integration tests failed" >&2; exit "$status"; }

echo "== demo with the docker executor"
timeout 300 scripts/demo.sh --docker

echo "== docker step overhead (short)"
BENCH_SHORT=1 timeout 300 bench/docker_overhead.sh

echo "== start-up probe with the engine stopped"
host=$DOCKER_HOST
"$top/tests/docker/dockerd-fixture.sh" stop "$engine"
trap - EXIT
probe=$(mktemp -d /tmp/fx-ci-probe.XXXXXX)
code=0
DOCKER_HOST=$host timeout 60 "$bin/ferrolux-agent" -url http://127.0.0.1:9 -state-dir "$probe/state" \
  -executor docker -registration-token unused 2>"$probe/log" || code=$?
# The client's own first line follows the exit status.
want="docker executor selected but the Docker engine is not reachable: exit status 1: Cannot connect to the Docker daemon at $host"
if [ "$code" -ne 1 ] || ! grep -qF "$want" "$probe/log"; then
  echo "ci-docker: expected exit status 1 and \"$want\", got $code:" >&2
  cat "$probe/log" >&2
  rm -rf "$probe"
  exit 1
fi
rm -rf "$probe"
echo "ci-docker: passed"
