#!/bin/bash
# The container's health check: GET /healthz from the agent's metrics address
# (FERROLUX_LISTEN_METRICS, a wildcard host asked on 127.0.0.1), with bash's own TCP connection,
# since the image has no HTTP client program. Healthy on status 200; the agent's one-line reason is
# printed either way, for `docker inspect`.
set -u
addr=${FERROLUX_LISTEN_METRICS:-}
if [ -z "$addr" ]; then
  echo "FERROLUX_LISTEN_METRICS is empty: the agent serves no /healthz to ask"
  exit 0
fi
port=${addr##*:}
host=${addr%:*}
case "$host" in
  "" | 0.0.0.0 | "*") host=127.0.0.1 ;;
  "[::]") host=::1 ;;
  \[*\]) host=${host#[}; host=${host%]} ;;
esac
exec 3<>"/dev/tcp/$host/$port" || { echo "nothing listens on $host:$port"; exit 1; }
printf 'GET /healthz HTTP/1.0\r\nHost: %s\r\nConnection: close\r\n\r\n' "$addr" >&3
reply=$(timeout 8 cat <&3)
status=$(head -n 1 <<<"$reply" | tr -d '\r')
echo "${reply##*$'\n'}"
case "$status" in
  "HTTP/1."[01]" 200"*) exit 0 ;;
  *) echo "$status"; exit 1 ;;
esac
