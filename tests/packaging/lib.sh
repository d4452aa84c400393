# shellcheck shell=bash
# Shared by the packaging tests (sourced).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

pass() {
  echo "ok: $*"
}


# Seconds since START (a `date +%s.%N` value), with three decimals.
secondsSince() {
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'
}
