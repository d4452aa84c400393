#!/usr/bin/env bash
# The Windows check. Cross-builds the agent for x86_64-w64-mingw32 through the top-level
# CMakeLists.txt with the MinGW-w64 toolchain and the libraries of scripts/windows-deps.sh (built
# once, then cached), and runs under wine, one wine prefix per run:
#  1. the Windows tests and the pure unit tests (CTest), and the check that the agent imports
#     Windows system DLLs only;
#  2. the whole agent: the Linux build's integration tests against ferrolux-agent.exe, with the
#     recording stand-ins (tests/windows/standins) first on the agent's PATH;
#  3. the agent as a Windows service (scripts/windows-service-check.sh);
#  4. the release zip (scripts/release-windows.sh): its contents, and -h of the exe inside it.
# Usage: scripts/ci-windows.sh [build-dir]   (default: build-mingw)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest zip unzip git

build="${1:-build-mingw}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs="${FERROLUX_JOBS:-$(nproc)}"
mkdir -p "$build"

deps_start=$SECONDS
deps="$(scripts/windows-deps.sh | tail -n 1)"
echo "ci-windows: dependencies ready in $((SECONDS - deps_start)) s: $deps"

timeout 300 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DFERROLUX_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DFERROLUX_WERROR=ON -DFERROLUX_BENCH=OFF
timeout 1200 cmake --build "$build" -j "$jobs"
exe="$build/bin/ferrolux-agent.exe"
echo "ci-windows: $(basename "$exe"): $(stat -c %s "$exe") bytes (stripped)"

# The Linux side of the whole-agent tests: the test program and the local control plane (a no-op
# when scripts/test.sh has built them already).
timeout 300 cmake --preset ci >/dev/null
timeout 1200 cmake --build --preset ci -j "$jobs" --target integration_tests

# One wine prefix per run, in the build folder. A persistent wineserver and wine's services are up
# before the tests and stopped after them: started by a test instead, they would hold its pipes open.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
# A persistent wineserver of an earlier run's prefix would outlive the folder (and spin): end it first.
timeout 30 wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
stop_wine() { timeout 30 wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
wineserver -p 2>>"$build/wineserver.log"  # its leak report at the end goes there
timeout 300 wine wineboot -i </dev/null >/dev/null 2>&1

# A test run once more when wine itself fails to start its program under load (seen once: a failure
# after 0.01 s with no output); a test that fails twice fails the stage.
timeout 900 ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 180 --repeat until-pass:2

# The stand-ins must be what a program search finds first: wine's own powershell.exe succeeds
# without running anything, so a test against it would prove nothing.
probe="$(mktemp -d)"
cp "$build/bin/standins/powershell.exe" "$probe/"
WINEPATH="$(winepath -w "$probe")" timeout 60 wine cmd /d /c powershell -NoProfile -Command exit </dev/null \
  >/dev/null 2>&1 || true
want="$(winepath -w "$probe" | sed 's/\\/\\\\/g')\\\\powershell.exe"
if ! grep -qF "\"program\":\"$want\"" "$probe"/calls/powershell-0001.json 2>/dev/null; then
  echo "ci-windows: the powershell stand-in is not the program found first on PATH" >&2
  exit 1
fi
rm -rf "$probe"

# The whole agent under wine: the Windows table, and the Linux suite's cases whose behaviour is the
# same on Windows (startAgent runs the Windows agent when FERROLUX_TEST_WINDOWS_AGENT is set).
export FERROLUX_TEST_WINDOWS_AGENT="$exe"
export FERROLUX_TEST_STANDINS="$build/bin/standins"
shared='LifecycleTest.ASavedTokenIsUsedAndTheRegistrationTokenIgnored:LifecycleTest.FatalStopsAtStartUp'
shared+=':LifecycleTest.UnreachableControlPlaneAtFirstStart:LifecycleTest.OptionParserExits'
shared+=':LifecycleTest.ClaimPausesAndFailures:LifecycleTest.RegisterReplyWithoutTokenLeavesRequestsUnauthenticated'
shared+=':StateDirAgentTest.AStateDirectorySshWouldExpandIsRefusedAtStartUp'
shared+=':StateFolderTest.ASecondAgentOnTheSameStateDirectoryRefusesToStart'
shared+=':StateFolderTest.AnUnreadableTokenFileStopsTheStartWithoutRegistering'
shared+=':FleetTest.RegistrationTokenFromAFile:FleetTest.HealthIsUnavailableWhileTheControlPlaneFails'
timeout 600 "$root/build/bin/integration_tests" --gtest_filter="WindowsAgentTest.*:$shared" \
  2>&1 | tee "$build/windows-agent-tests.log"
if grep -q '\[  SKIPPED \]' "$build/windows-agent-tests.log"; then
  echo "ci-windows: whole-agent tests were skipped" >&2
  exit 1
fi

# The agent as a service, and the release zip.
if [ -x scripts/windows-service-check.sh ]; then
  timeout 300 scripts/windows-service-check.sh "$exe"
fi
FERROLUX_WINDOWS_EXE="$exe" timeout 300 scripts/release-windows.sh --check
