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

# A TCP port on 127.0.0.1 that nothing listens on at the time of asking.
freePort() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
