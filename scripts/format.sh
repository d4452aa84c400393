#!/usr/bin/env bash
# Lays out the C++ sources (the agent's, the tests', the benchmarks' and the fuzz targets': every
# *.cc and *.h that git tracks) in the style of .clang-format, in place.
# Usage: scripts/format.sh [--check]   (--check: change nothing; list each place that is not laid
# out so and fail when there is one)
# clang-format 14, Debian's, is the one the style is written for; other versions lay out some
# constructs otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang-format
format=clang-format-14
command -v "$format" >/dev/null || format=clang-format
case "$("$format" --version)" in
  *" version 14."*) ;;
  *) echo "format.sh: clang-format 14 is needed, found: $("$format" --version)" >&2; exit 1 ;;
esac

mode=(-i)
[ "${1:-}" = "--check" ] && mode=(--dry-run -Werror)
git ls-files -z -- '*.cc' '*.h' | xargs -0 -n 50 -P "${FERROLUX_JOBS:-$(nproc)}" "$format" "${mode[@]}"
