#!/bin/sh
# The cache's tree copy against cp -a on a tree of small files; prints both times and the ratio.
#   BUILD_DIR (default: build)  BENCH_SHORT=1 for a small tree (CI)  BENCH_TMP (default: /tmp)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
count=20000
[ "${BENCH_SHORT:-0}" = 1 ] && count=1000
cmake --build "$build" --target cache_copy gen_tree >/dev/null

work=$(mktemp -d "${BENCH_TMP:-/tmp}/fx-cache-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bin/gen_tree" small "$work/src" "$count"
cat $(find "$work/src" -type f) >/dev/null  # warm the page cache

now() { date +%s%N; }
best_copy=""
best_cp=""
for _ in 1 2 3; do
  rm -rf "$work/d1" "$work/d2"; sync
  t0=$(now); "$build/bin/cache_copy" "$work/src" "$work/d1" 2>/dev/null; t1=$(now)
  d=$((t1 - t0)); [ -z "$best_copy" ] || [ "$d" -lt "$best_copy" ] && best_copy=$d
  t0=$(now); cp -a "$work/src" "$work/d2"; t1=$(now)
  d=$((t1 - t0)); [ -z "$best_cp" ] || [ "$d" -lt "$best_cp" ] && best_cp=$d
done
if diff -r "$work/src" "$work/d1" >/dev/null; then same=yes; else same=no; fi
awk -v c="$best_copy" -v p="$best_cp" -v s="$same" -v n="$count" 'BEGIN {
  printf "tree: %d small files\ncopyTree: %.3fs\ncp -a:    %.3fs\nratio copyTree/cp: %.2f\ncopy identical: %s\n", n, c / 1e9, p / 1e9, c / p, s
}'
[ "$same" = yes ]
