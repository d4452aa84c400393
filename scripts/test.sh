#!/usr/bin/env bash
# Builds the agent and runs every test. Installs what the build needs from Debian's packages first.
# After it the agent binary is build/bin/ferrolux-agent.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh git openssh-client openssh-server

jobs="${FERROLUX_JOBS:-$(nproc)}"
cmake --preset ci
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"
scripts/ci-docker.sh
scripts/ci-s3.sh
scripts/ci-metrics.sh
scripts/ci-packaging.sh
scripts/ci-soak.sh
scripts/ci-bench.sh
scripts/ci-windows.sh
scripts/ci-sanitizers.sh
scripts/ci-fuzz.sh
