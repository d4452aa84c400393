#!/usr/bin/env bash
# CI stage: a real Prometheus scrapes the agent. Installs Debian's prometheus (its service is not
# started: the test runs its own on 127.0.0.1 with a throw-away data folder), then runs the scrape
# test, which fails the stage when it was skipped. Reuses the build of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
if [ ! -x "$bin/integration_tests" ] || [ ! -x "$bin/ferrolux-agent" ]; then
  echo "ci-metrics: build first (scripts/test.sh)" >&2
  exit 1
fi
scripts/install-deps.sh prometheus
export FERROLUX_TEST_PROMETHEUS=/usr/bin/prometheus FERROLUX_TEST_PROMTOOL=/usr/bin/promtool

out=$(mktemp /tmp/fx-ci-metrics.XXXXXX)
status=0
timeout 300 "$bin/integration_tests" --gtest_filter='FleetPrometheusTest.*' 2>&1 | tee "$out" || status=$?
if grep -q '^\[  SKIPPED \]' "$out"; then
  echo "ci-metrics: the scrape test was skipped although Prometheus is installed" >&2
  status=1
fi
grep -q '^\[  PASSED  \] 1 test' "$out" || status=1
rm -f "$out"
[ "$status" -eq 0 ] || { echo "ci-metrics: failed" >&2; exit "$status"; }
echo "ci-metrics: passed"
