#!/usr/bin/env bash
# CI stage: a short soak of the built agent against the local control plane program (50 jobs,
# measured after every 10) that fails unless memory, descriptors, threads and children stay flat.
# Expects the build of scripts/test.sh in build/ (or FERROLUX_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh git
timeout 600 bench/soak.sh -n 50 -every 10 -build "${FERROLUX_BUILD_DIR:-build}" -check
