#!/usr/bin/env bash
# CI stage: the shared build cache against a real S3 server. Starts the private store of
# tests/s3/s3-fixture.sh (Swift with s3api, installing its packages when missing), runs the shared
# cache's integration tests against it (the 1 GB case included) and the short benchmark, and stops
# the store. Reuses the build of scripts/test.sh (build/, the ci preset).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bin=build/bin
if [ ! -x "$bin/integration_tests" ] || [ ! -x "$bin/ferrolux-agent" ]; then
  echo "ci-s3: build first (scripts/test.sh)" >&2
  exit 1
fi

tests/s3/s3-fixture.sh install
store=$(mktemp -d /tmp/fx-ci-store.XXXXXX)
cleanup() { "$top/tests/s3/s3-fixture.sh" stop "$store" || true; }
trap cleanup EXIT
began=$(date +%s%N)
timeout 120 tests/s3/s3-fixture.sh start "$store"
echo "ci-s3: the store came up in $((($(date +%s%N) - began) / 1000000)) ms"
# shellcheck disable=SC1091
source "$store/env"

echo "== shared cache integration tests (FERROLUX_TEST_S3_ENDPOINT=$FERROLUX_TEST_S3_ENDPOINT)"
out=$(mktemp /tmp/fx-ci-s3.XXXXXX)
status=0
FERROLUX_TEST_S3_LARGE=1 timeout 900 "$bin/integration_tests" --gtest_filter='CacheStoreTest.*' 2>&1 | tee "$out" \
  || status=$?
if grep -q '^\[  SKIPPED \]' "$out"; then
  echo "ci-s3: shared cache tests were skipped although the store is up" >&2
  status=1
fi
grep -q '^\[  PASSED  \] [1-9]' "$out" || status=1
rm -f "$out"
[ "$status" -eq 0 ] || { echo "ci-s3: shared cache tests failed" >&2; exit "$status"; }

echo "== shared cache against tar | zstd with curl (short)"
BENCH_SHORT=1 timeout 300 bench/cache_store_vs_tar.sh
echo "ci-s3: passed"
