#!/usr/bin/env bash
# Installs the build's dependencies from Debian's packages when they are missing.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev libbenchmark-dev libzstd-dev dpkg-dev
  "$@"
)

find_missing() {
  missing=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
}

find_missing
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
# One install at a time (scripts/test.sh runs some builds beside other stages): apt-get would stop
# at the lock of another. What the other installed is not installed again.
exec 9>"${TMPDIR:-/tmp}/ferrolux-install-deps.lock"
flock 9
find_missing
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
