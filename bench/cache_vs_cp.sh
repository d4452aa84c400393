#!/usr/bin/env bash
# The build cache's cost per build beside cp -a and rm -rf of the same tree, for a node_modules-like
# tree and an .npm-like one (bench/gen_tree modules, npmcache):
#   agent:    restore + save + removal of the work directory, per build, through restoreCache and
#             saveCache (bench/cache_cycle: builds of one pipeline that each change a few files);
#             "first" is the first build that finds the cache, "steady" the median of the builds after it
#   cp/rm:    cp -a of the tree into a work folder + cp -a of it back out + rm -rf of the work folder
# and the ratios agent/(cp/rm). Each copy the agent restores is checked against its entry: kinds,
# permission bits, link targets, modification times and content.
# Usage: bench/cache_vs_cp.sh [REL=TREE...]   with trees of one's own (a real node_modules, say: each is
#   copied first), else the two generated ones. BUILD_DIR (default: build)  BENCH_TMP (default: /tmp,
#   the folder the trees and the state folder live in)  BENCH_SHORT=1 (CI): small trees, few builds,
#   one round
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
nm_files=5600 npm_files=1900 builds=8 rounds=5
if [ "${BENCH_SHORT:-0}" = 1 ]; then nm_files=600 npm_files=200 builds=4 rounds=1; fi
cmake --build "$build" --target cache_cycle gen_tree >/dev/null

work=$(mktemp -d "${BENCH_TMP:-/tmp}/fx-cache-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
rels=()
if [ $# -gt 0 ]; then
  for arg in "$@"; do
    rel=${arg%%=*}
    mkdir -p "$work/trees/$(dirname "$rel")"
    cp -a "${arg#*=}" "$work/trees/$rel"
    rels+=("$rel")
  done
else
  "$build/bin/gen_tree" modules "$work/trees/node_modules" "$nm_files"
  "$build/bin/gen_tree" npmcache "$work/trees/.npm" "$npm_files"
  rels=(node_modules .npm)
fi

now() { date +%s%N; }
median() { sort -g | awk '{v[NR] = $1} END {printf "%.4f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# "path kind mode mtime target" of every entry, and the bytes of every file, for comparing two trees.
describe() { (cd "$1" && find . -printf '%P %y %m %T@ %l\n' | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r cat | cksum); }

status=0
for rel in "${rels[@]}"; do
  tree="$work/trees/$rel"
  files=$(find "$tree" -type f | wc -l)
  links=$(find "$tree" -type l | wc -l)
  size=$(du -sh "$tree" | cut -f1)
  find "$tree" -type f -exec cat {} + >/dev/null  # the page cache holds the tree, as after a build

  : > "$work/base"
  for _ in $(seq "$rounds"); do
    rm -rf "$work/w" "$work/c"; mkdir -p "$work/w" "$work/c"; sync
    t0=$(now); cp -a "$tree" "$work/w/$rel"; t1=$(now); cp -a "$work/w/$rel" "$work/c/$rel"; t2=$(now)
    rm -rf "$work/w"; t3=$(now)
    echo "$(( t1 - t0 )) $(( t2 - t1 )) $(( t3 - t2 ))" | awk '{printf "%.4f %.4f %.4f %.4f\n", $1/1e9, $2/1e9, $3/1e9, ($1+$2+$3)/1e9}' >> "$work/base"
  done
  rm -rf "$work/c"
  cpin=$(cut -d' ' -f1 "$work/base" | median) cpout=$(cut -d' ' -f2 "$work/base" | median)
  rmrf=$(cut -d' ' -f3 "$work/base" | median) base=$(cut -d' ' -f4 "$work/base" | median)

  rm -rf "$work/state"; sync
  KEEP_LAST=1 "$build/bin/cache_cycle" "$work/state" "$builds" "$rel=$tree" > "$work/agent"
  first=$(awk '$2 == 1 {print $10}' "$work/agent")
  steady=$(awk '$2 >= 2 {print $10}' "$work/agent" | median)
  restore=$(awk '$2 >= 2 {print $4}' "$work/agent" | median)
  save=$(awk '$2 >= 2 {print $6}' "$work/agent" | median)
  removal=$(awk '$2 >= 2 {print $8}' "$work/agent" | median)
  if [ "$(describe "$work/state/cache/bench-pipe/$rel")" = "$(describe "$work/state/work/check/src/$rel")" ]; then
    same=yes
  else
    same=no status=1
  fi
  awk -v rel="$rel" -v files="$files" -v links="$links" -v size="$size" -v cpin="$cpin" -v cpout="$cpout" \
    -v rmrf="$rmrf" -v base="$base" -v first="$first" -v steady="$steady" -v restore="$restore" -v save="$save" \
    -v removal="$removal" -v same="$same" 'BEGIN {
    printf "%s: %d files, %d links, %s\n", rel, files, links, size
    printf "  cp/rm:  cp -a in %.3fs + cp -a out %.3fs + rm -rf %.3fs = %.3fs\n", cpin, cpout, rmrf, base
    printf "  agent:  first %.3fs (ratio %.2f); steady %.3fs = restore %.3fs + save %.3fs + removal %.3fs (ratio %.2f)\n", first, first / base, steady, restore, save, removal, steady / base
    printf "  restored tree identical to its entry: %s\n", same
  }'
done
exit "$status"
