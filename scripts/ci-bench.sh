#!/usr/bin/env bash
# CI stage: the benchmarks, short: the log stage micro-benchmarks on one 32 KiB chunk (a few
# milliseconds each), the whole log path with 20 MB in one round (bench/log_path.sh with BENCH_SHORT=1),
# and the build cache beside cp -a and rm -rf on small trees (bench/cache_vs_cp.sh with BENCH_SHORT=1).
# They print figures and fail only when a benchmark itself fails; the targets are read off full runs.
# Expects the build of scripts/test.sh in build/ (or FERROLUX_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FERROLUX_BUILD_DIR:-build}"
timeout 300 "$build/bin/log_stages_bench" --benchmark_min_time=0.05
BUILD_DIR="$build" BENCH_SHORT=1 timeout 300 bench/log_path.sh
BUILD_DIR="$build" BENCH_SHORT=1 timeout 300 bench/cache_vs_cp.sh
