#!/usr/bin/env bash
# The Windows check: cross-builds every translation unit of the agent for x86_64-w64-mingw32 with
# MinGW-w64, builds the Windows tests and the pure tests with GoogleTest from source, and runs them
# under wine through CTest. Installs the cross compiler and wine from Debian's packages first.
# Usage: scripts/ci-windows.sh [build-dir]   (default: build-mingw)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest

build="${1:-build-mingw}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs="${FERROLUX_JOBS:-$(nproc)}"
mkdir -p "$build"

# The third-party headers are portable: copies of the host's serve the compile-only pass. Only these
# folders are copied, so no header of the host's C library can come in.
headers="$build/host-headers"
rm -rf "$headers"
mkdir -p "$headers"
curl_dir=/usr/include/curl
[ -d "$curl_dir" ] || curl_dir="/usr/include/$(gcc -dumpmachine)/curl"
cp -r "$curl_dir" /usr/include/re2 /usr/include/nlohmann "$headers"/
cp /usr/include/httplib.h "$headers"/

timeout 300 cmake -S tests/windows -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DFERROLUX_WERROR=ON \
  -DFERROLUX_HOST_HEADERS="$headers"
timeout 1200 cmake --build "$build" -j "$jobs"

# One wine prefix per run, in the build folder. A persistent wineserver and wine's services are up
# before CTest and stopped after it: started by a test instead, they would hold CTest's pipes open.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
stop_wine() { timeout 30 wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
wineserver -p
timeout 300 wine wineboot -i </dev/null >/dev/null 2>&1

# A test run once more when wine itself fails to start its program under load (seen once: a failure
# after 0.01 s with no output); a test that fails twice fails the stage.
timeout 900 ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 180 --repeat until-pass:2
