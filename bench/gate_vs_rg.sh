#!/bin/sh
# The secret search against ripgrep (one thread) on the same tree, with the same skipped directories,
# size limit and binary-file rule. Prints both times, the ratio and whether the findings agree.
#   BUILD_DIR (default: build)  BENCH_SHORT=1 for a small tree (CI)  BENCH_TMP (default: /tmp)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
count=20000
[ "${BENCH_SHORT:-0}" = 1 ] && count=1000

if ! command -v rg >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -q ripgrep >/dev/null
  else
    echo "gate_vs_rg: ripgrep missing (apt-get install ripgrep as root)" >&2
    exit 1
  fi
fi
cmake --build "$build" --target gate_scan gen_tree >/dev/null

work=$(mktemp -d "${BENCH_TMP:-/tmp}/fx-gate-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
"$build/bin/gen_tree" text "$tree" "$count"

now() { date +%s%N; }
best_gate=""
best_rg=""
run_gate() { "$build/bin/gate_scan" "$tree" 2>/dev/null; }
run_rg() {
  (cd "$tree" && rg -j1 -uu --no-heading --line-number --max-filesize 512K \
    --glob '!node_modules' --glob '!.git' --glob '!.next' --glob '!dist' --glob '!build' --glob '!vendor' \
    -e 'AKIA[A-Z0-9]{16}' \
    -e '-----BEGIN (RSA |OPENSSH |EC |DSA )?PRIVATE KEY-----' \
    -e 'sk_live_[A-Za-z0-9]{20,}' \
    -e 'gh[pousr]_[A-Za-z0-9_]{30,}' \
    -e 'xox[baprs]-[A-Za-z0-9-]{10,}' \
    -e 'AIza[A-Za-z0-9_-]{35}' ) || true
}
run_gate >"$work/gate.out"   # warm the page cache
run_rg >"$work/rg.out"
for _ in 1 2 3; do
  t0=$(now); run_gate >/dev/null; t1=$(now)
  d=$((t1 - t0)); [ -z "$best_gate" ] || [ "$d" -lt "$best_gate" ] && best_gate=$d
  t0=$(now); run_rg >/dev/null; t1=$(now)
  d=$((t1 - t0)); [ -z "$best_rg" ] || [ "$d" -lt "$best_rg" ] && best_rg=$d
done

grep -v ':Sensitive file committed$' "$work/gate.out" | cut -d: -f1,2 | LC_ALL=C sort -u >"$work/gate.lines"
cut -d: -f1,2 "$work/rg.out" | LC_ALL=C sort -u >"$work/rg.lines"
if cmp -s "$work/gate.lines" "$work/rg.lines"; then agree=yes; else agree=no; fi

files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
awk -v g="$best_gate" -v r="$best_rg" -v a="$agree" -v n="$(wc -l <"$work/gate.lines")" -v f="$files" -v b="$bytes" 'BEGIN {
  printf "tree: %d files, %.0f MB\n", f, b / 1e6
  printf "gate_scan: %.3fs\nrg -j1:    %.3fs\nratio gate/rg: %.2f\n", g / 1e9, r / 1e9, g / r
  printf "findings agree: %s (%d matching lines)\n", a, n
}'
if [ "$agree" != yes ]; then
  diff "$work/gate.lines" "$work/rg.lines" | head -20 >&2
  exit 1
fi
