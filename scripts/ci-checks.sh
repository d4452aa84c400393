#!/usr/bin/env bash
# CI stage: the layout and the static checks of the C++ sources. First the layout of every source
# against .clang-format (scripts/format.sh --check: each place that differs is listed); then
# clang-tidy with the checks of .clang-tidy over the agent's own sources (those of the floors and of
# the local control plane, as the Linux build compiles them: build/compile_commands.json of the ci
# preset), the agent's headers with them. Any finding fails the stage.
# Usage: scripts/ci-checks.sh   (after the ci preset's configure: cmake --preset ci)
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang-format clang-tidy || exit 1
jobs="${FERROLUX_JOBS:-$(nproc)}"
status=0

echo "ci-checks: layout (clang-format)"
if ! scripts/format.sh --check; then
  echo "ci-checks: the layout differs from .clang-format in the places above (scripts/format.sh lays them out)" >&2
  status=1
fi

db=build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "ci-checks: no $db (configure with cmake --preset ci first)" >&2
  exit 1
fi
tidy=clang-tidy-14
command -v "$tidy" >/dev/null || tidy=clang-tidy
root="$PWD"
mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",*$/\1/p' "$db" |
  grep -E "^$root/((agent|deploy|devplane|job|logstream|plane|platform|workspace)/.*|main)\.cc$" | sort -u)
echo "ci-checks: clang-tidy over ${#sources[@]} sources, $jobs at a time"
start=$SECONDS
# One file per run, its findings printed whole; "N warnings generated" counts the ones in headers
# that are not the agent's, which are not shown.
if ! printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$jobs" "$tidy" -p build --quiet 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2); then
  echo "ci-checks: clang-tidy findings above (a place that keeps one on purpose says why: // NOLINT(check): reason)" >&2
  status=1
fi
echo "ci-checks: clang-tidy took $((SECONDS - start)) s"

[ "$status" -eq 0 ] && echo "ci-checks: passed" || echo "ci-checks: FAILED" >&2
exit "$status"
