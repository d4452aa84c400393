#!/usr/bin/env bash
# The shared build cache against the plain pipeline on the same store: a node_modules-like tree
# (30k files, 300 MB: bench/gen_modules) saved by one agent and restored by another through the
# local S3 server, beside `tar | zstd` with a `curl` upload of the same tree, and a `curl` download
# with `zstd -d | tar -x`. The agent's figures are its own build-log lines ("[Cache] Uploaded ... in",
# pack and upload; "[Cache] Downloaded ... in", download and unpack); the pipeline's are wall times.
# Prints the least and the median of RUNS rounds of each and the ratios agent / pipeline of both
# (target: within 1.2x); the rounds alternate the two, so that a busy machine slows both alike.
#
# Uses the server of FERROLUX_TEST_S3_* when FERROLUX_TEST_S3_ENDPOINT is set; otherwise starts
# tests/s3/s3-fixture.sh for the run.
# Usage: bench/cache_store_vs_tar.sh [RUNS]   (default 3; BENCH_SHORT=1: 1 round, 3k files, 30 MB)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
runs=${1:-3}
files=30000
bytes=300000000
if [ "${BENCH_SHORT:-}" = 1 ]; then runs=1 files=3000 bytes=30000000; fi
build=${BUILD_DIR:-build}
bin=$build/bin
cmake --build "$build" --target gen_modules ferrolux-agent ferrolux-devplane >/dev/null
command -v zstd >/dev/null || "$top/scripts/install-deps.sh" zstd
tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/fx-store-bench.XXXXXX")
fixture=
agent=
plane=
cleanup() {
  # shellcheck disable=SC2086  # unset pids vanish
  kill ${agent:-} ${plane:-} 2>/dev/null || true
  wait 2>/dev/null || true
  [ -z "$fixture" ] || "$top/tests/s3/s3-fixture.sh" stop "$fixture" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ -z "${FERROLUX_TEST_S3_ENDPOINT:-}" ]; then
  fixture="$tmp/store"
  tests/s3/s3-fixture.sh start "$fixture"
  # shellcheck disable=SC1091
  source "$fixture/env"
fi
endpoint=$FERROLUX_TEST_S3_ENDPOINT bucket=$FERROLUX_TEST_S3_BUCKET region=$FERROLUX_TEST_S3_REGION
# curl's --user would split the access key at its colon: login and password go in a netrc file.
(umask 077 && printf 'machine 127.0.0.1 login %s password %s\n' "$FERROLUX_TEST_S3_ACCESS_KEY" \
  "$FERROLUX_TEST_S3_SECRET_KEY" > "$tmp/netrc")
s3curl() {
  curl -sS -f --noproxy '*' --aws-sigv4 "aws:amz:$region:s3" --netrc-file "$tmp/netrc" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

"$bin/gen_modules" "$tmp/tree/node_modules" "$files" "$bytes"
count=$(find "$tmp/tree/node_modules" | wc -l)
size=$(du -sb "$tmp/tree/node_modules" | cut -f1)
find "$tmp/tree/node_modules" -type f -exec cat {} + >/dev/null  # warm the page cache

git init -q --bare -b main "$tmp/repo.git"
git init -q -b main "$tmp/w"
echo bench > "$tmp/w/README"
git -C "$tmp/w" add . && git -C "$tmp/w" -c user.name=b -c user.email=b@localhost commit -qm b
git -C "$tmp/w" push -q "$tmp/repo.git" main

now() { date +%s%N; }
# Seconds in a duration text (1.234s, 850ms, 1m2.5s).
seconds() {
  awk -v d="$1" 'BEGIN {
    t = 0
    while (match(d, /^[0-9.]+(ms|us|µs|ns|m|s|h)/)) {
      part = substr(d, 1, RLENGTH); d = substr(d, RLENGTH + 1)
      n = part + 0; u = part; sub(/^[0-9.]+/, "", u)
      if (u == "h") t += n * 3600; else if (u == "m") t += n * 60; else if (u == "s") t += n
      else if (u == "ms") t += n / 1e3; else if (u == "ns") t += n / 1e9; else t += n / 1e6
    }
    printf "%.3f\n", t
  }'
}

# Runs one job with a fresh agent whose state folder is $1; the job's step is $2; prints the build log.
run_job() {
  local state=$1 script=$2 pipeline=$3
  cat > "$tmp/jobs.json" <<JSON
[{"buildId":"bench-$RANDOM$RANDOM","buildNumber":1,"pipelineName":"bench","pipelineId":"$pipeline",
  "repoUrl":"file://$tmp/repo.git","branch":"main","cachePaths":["node_modules"],
  "steps":[{"name":"s","run":"$script"}]}]
JSON
  rm -f "$tmp/port"
  "$bin/ferrolux-devplane" -listen 127.0.0.1:0 -port-file "$tmp/port" -jobs "$tmp/jobs.json" \
    -registration-token b -quit-after-last-job > "$tmp/plane.out" 2>&1 &
  plane=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
  AWS_ACCESS_KEY_ID=$FERROLUX_TEST_S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$FERROLUX_TEST_S3_SECRET_KEY \
    "$bin/ferrolux-agent" -url "http://127.0.0.1:$(cat "$tmp/port")" -registration-token b -state-dir "$state" \
    -executor shell -cache-s3-endpoint "$endpoint" -cache-s3-bucket "$bucket" -cache-s3-region "$region" \
    2> "$tmp/agent.log" &
  agent=$!
  wait "$plane" || true
  plane=
  kill "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  agent=
  cat "$tmp/plane.out"
}

# The time of the "[Cache] <verb> node_modules (N bytes in T)" line of a build log.
line_seconds() {
  local verb=$1 log=$2 t
  t=$(sed -n "s/.*\[Cache\] $verb node_modules ([0-9]* bytes in \([^)]*\)).*/\1/p" "$log" | head -n 1)
  [ -n "$t" ] || { echo "cache_store_vs_tar: no \"$verb\" line in the build log:" >&2; cat "$log" >&2; exit 1; }
  seconds "$t"
}

# The least and the median of the numbers on standard input, one a line: "MIN MEDIAN".
min_median() { sort -n | awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m}'; }
: > "$tmp/agent-save" ; : > "$tmp/agent-restore"; : > "$tmp/pipe-save"; : > "$tmp/pipe-restore"
for round in $(seq "$runs"); do
  pipeline="bench-$$-$round"
  rm -rf "$tmp/a" "$tmp/b"
  run_job "$tmp/a" "cp -a $tmp/tree/node_modules node_modules" "$pipeline" > "$tmp/save.log"
  line_seconds Uploaded "$tmp/save.log" >> "$tmp/agent-save"
  run_job "$tmp/b" "test -x node_modules/.bin/pkg-0 || ls -l node_modules/pkg-0/bin" "$pipeline" > "$tmp/restore.log"
  line_seconds Downloaded "$tmp/restore.log" >> "$tmp/agent-restore"
  rm -rf "$tmp/a" "$tmp/b"

  key="$endpoint/$bucket/bench-$$-$round/node_modules.tar.zst"
  rm -f "$tmp/ref.tar.zst" "$tmp/got.tar.zst"
  t0=$(now)
  tar -C "$tmp/tree" -cf - node_modules | zstd -q -3 -o "$tmp/ref.tar.zst"
  s3curl -T "$tmp/ref.tar.zst" "$key" -o /dev/null
  t1=$(now)
  echo "$t0 $t1" | awk '{printf "%.3f\n", ($2 - $1) / 1e9}' >> "$tmp/pipe-save"
  rm -rf "$tmp/out" && mkdir -p "$tmp/out"
  t0=$(now)
  s3curl -o "$tmp/got.tar.zst" "$key"
  zstd -q -dc "$tmp/got.tar.zst" | tar -C "$tmp/out" -xf -
  t1=$(now)
  echo "$t0 $t1" | awk '{printf "%.3f\n", ($2 - $1) / 1e9}' >> "$tmp/pipe-restore"
  s3curl -X DELETE "$key" -o /dev/null
  echo "round $round: save agent $(tail -n 1 "$tmp/agent-save")s pipeline $(tail -n 1 "$tmp/pipe-save")s;" \
    "restore agent $(tail -n 1 "$tmp/agent-restore")s pipeline $(tail -n 1 "$tmp/pipe-restore")s"
done

read -r as_min as_med < <(min_median < "$tmp/agent-save")
read -r ar_min ar_med < <(min_median < "$tmp/agent-restore")
read -r ps_min ps_med < <(min_median < "$tmp/pipe-save")
read -r pr_min pr_med < <(min_median < "$tmp/pipe-restore")
objects=$(sed -n 's/.*\[Cache\] Uploaded node_modules (\([0-9]*\) bytes.*/\1/p' "$tmp/save.log" | head -n 1)
awk -v n="$count" -v sz="$size" -v ob="$objects" -v r="$runs" \
  -v asn="$as_min" -v asm="$as_med" -v psn="$ps_min" -v psm="$ps_med" \
  -v arn="$ar_min" -v arm="$ar_med" -v prn="$pr_min" -v prm="$pr_med" 'BEGIN {
  printf "tree: %d entries, %.0f MB; the agent'"'"'s object: %.1f MB; %d rounds, least / median\n", n, sz / 1e6, ob / 1e6, r
  printf "save:    agent %.3fs / %.3fs  tar | zstd + curl upload     %.3fs / %.3fs  ratio %.2f / %.2f\n",
    asn, asm, psn, psm, asn / psn, asm / psm
  printf "restore: agent %.3fs / %.3fs  curl download + zstd -d | tar %.3fs / %.3fs  ratio %.2f / %.2f\n",
    arn, arm, prn, prm, arn / prn, arm / prm
}'
