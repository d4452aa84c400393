#!/usr/bin/env bash
# A private S3-compatible object store for the tests, the CI stage and the benchmark: OpenStack
# Swift with its s3api layer (Debian's swift-proxy, swift-account, swift-container and swift-object)
# and a memcached of its own, all listening on 127.0.0.1 only, with their configuration, rings,
# device folder, pid files and logs inside one folder. Requests are checked by Swift's tempauth
# against one user with known keys, with AWS Signature Version 4 (region us-east-1) or version 2;
# a wrong key is refused like on any S3 service. Several can run at once: each picks free ports.
#
# Usage:
#   tests/s3/s3-fixture.sh install      installs the Swift servers and memcached when missing
#   tests/s3/s3-fixture.sh start DIR    starts the store in DIR (made when missing, must be empty),
#                                       makes the bucket, writes DIR/env
#   tests/s3/s3-fixture.sh stop DIR     stops every server by its pid and removes DIR
#
# DIR/env holds lines for `source`:
#   export FERROLUX_TEST_S3_ENDPOINT=http://127.0.0.1:PORT
#   export FERROLUX_TEST_S3_BUCKET=ferrolux-test
#   export FERROLUX_TEST_S3_REGION=us-east-1
#   export FERROLUX_TEST_S3_ACCESS_KEY=...
#   export FERROLUX_TEST_S3_SECRET_KEY=...
#   export FERROLUX_TEST_S3_DIR=DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
bucket=ferrolux-test
region=us-east-1
# tempauth's user "test:tester"; the access key is "account:user".
account=test
user=tester
access_key="$account:$user"
secret_key=ferrolux-test-secret
servers=(memcached account container object proxy)

die() {
  echo "s3-fixture: $*" >&2
  exit 1
}

install_packages() {
  "$top/scripts/install-deps.sh" swift-proxy swift-account swift-container swift-object memcached curl
  [ -x /usr/bin/swift-proxy-server ] || die "swift-proxy-server not found after installing swift-proxy"
  [ -x /usr/bin/memcached ] || die "memcached not found after installing it"
}

# Free TCP ports on loopback, one per argument's worth: the kernel's picks, released at once.
free_ports() {
  "$python" - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# The rings of a one-device cluster: every partition on DIR/node/d1, one replica.
make_rings() {
  local dir=$1 aport=$2 cport=$3 oport=$4
  "$python" - "$dir" "$aport" "$cport" "$oport" <<'EOF'
import sys
from swift.common.ring import RingBuilder
d = sys.argv[1]
for name, port in (("account", sys.argv[2]), ("container", sys.argv[3]), ("object", sys.argv[4])):
    b = RingBuilder(6, 1, 1)
    b.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
               "device": "d1", "weight": 1.0})
    b.rebalance()
    b.get_ring().save("%s/%s.ring.gz" % (d, name))
EOF
}

# The settings every server shares: its folder, no privilege change, logs to a closed UDP port
# (the console log with -v goes to the server's log file), the one device folder.
common_conf() {
  local dir=$1 port=$2
  cat <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $port
workers = 0
user = $(id -un)
swift_dir = $dir
devices = $dir/node
mount_check = false
log_udp_host = 127.0.0.1
log_udp_port = 9
log_level = WARNING
EOF
}

write_confs() {
  local dir=$1 mport=$2 aport=$3 cport=$4 oport=$5 pport=$6
  cat > "$dir/swift.conf" <<EOF
[swift-hash]
swift_hash_path_suffix = ferrolux-test
swift_hash_path_prefix = ferrolux-test
[storage-policy:0]
name = only
default = yes
EOF
  local kind
  for kind in account container object; do
    local port
    case $kind in account) port=$aport ;; container) port=$cport ;; object) port=$oport ;; esac
    {
      common_conf "$dir" "$port"
      cat <<EOF
[pipeline:main]
pipeline = $kind-server
[app:$kind-server]
use = egg:swift#$kind
EOF
    } > "$dir/$kind.conf"
  done
  # Multipart uploads keep their parts in a segment container and finish as a static large object,
  # so slo follows s3api; tempauth checks the signatures.
  {
    common_conf "$dir" "$pport"
    cat <<EOF
[pipeline:main]
pipeline = catch_errors gatekeeper proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$mport
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:s3api]
use = egg:swift#s3api
location = $region
[filter:tempauth]
use = egg:swift#tempauth
user_${account}_${user} = $secret_key .admin
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
EOF
  } > "$dir/proxy.conf"
}

# Starts one server in a session of its own (stopped by its pid, never by the caller's group).
launch() {
  local dir=$1 name=$2
  shift 2
  setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo $! > "$dir/$name.pid"
}

# True once something accepts connections on 127.0.0.1:$1.
listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# An S3 request with curl's own Signature Version 4, for the bucket's creation and the check.
# The access key holds a colon, which curl's --user would split at; a netrc file keeps login and
# password apart (and the secret off the command line).
s3_curl() {
  curl -sS --noproxy '*' --max-time 20 --aws-sigv4 "aws:amz:$region:s3" --netrc-file "$dir/netrc" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

start() {
  local dir=$1
  install_packages
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  local began
  began=$(date +%s%N)
  # A start that fails half-way leaves nothing running.
  # shellcheck disable=SC2064,SC2154
  trap "status=\$?; [ \"\$status\" -eq 0 ] || stop '$dir'" EXIT

  local ports mport aport cport oport pport
  ports=$(free_ports 5)
  read -r mport aport cport oport pport <<<"$ports"
  mkdir -p "$dir/node/d1"
  write_confs "$dir" "$mport" "$aport" "$cport" "$oport" "$pport"
  launch "$dir" memcached /usr/bin/memcached -l 127.0.0.1 -p "$mport" -U 0 -m 16 -u "$(id -un)"
  local kind
  for kind in account container object; do
    launch "$dir" "$kind" "/usr/bin/swift-$kind-server" "$dir/$kind.conf" -v
  done
  make_rings "$dir" "$aport" "$cport" "$oport"
  launch "$dir" proxy /usr/bin/swift-proxy-server "$dir/proxy.conf" -v

  local port name ok
  for port in "$mport" "$aport" "$cport" "$oport" "$pport"; do
    ok=
    for _ in $(seq 600); do
      if listening "$port"; then ok=1; break; fi
      for name in "${servers[@]}"; do
        kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null || { ok=; break 2; }
      done
      sleep 0.05
    done
    if [ -z "$ok" ]; then
      echo "s3-fixture: the store did not come up; its logs:" >&2
      for name in "${servers[@]}"; do
        echo "--- $name" >&2
        tail -n 30 "$dir/$name.log" >&2 || true
      done
      exit 1
    fi
  done

  local endpoint="http://127.0.0.1:$pport"
  (umask 077 && printf 'machine 127.0.0.1 login %s password %s\n' "$access_key" "$secret_key" > "$dir/netrc")
  s3_curl -f -X PUT "$endpoint/$bucket" -o /dev/null || die "cannot make the bucket $bucket"
  s3_curl -f "$endpoint/$bucket?list-type=2" -o /dev/null || die "cannot list the bucket $bucket"
  {
    printf 'export FERROLUX_TEST_S3_ENDPOINT=%q\n' "$endpoint"
    printf 'export FERROLUX_TEST_S3_BUCKET=%q\n' "$bucket"
    printf 'export FERROLUX_TEST_S3_REGION=%q\n' "$region"
    printf 'export FERROLUX_TEST_S3_ACCESS_KEY=%q\n' "$access_key"
    printf 'export FERROLUX_TEST_S3_SECRET_KEY=%q\n' "$secret_key"
    printf 'export FERROLUX_TEST_S3_DIR=%q\n' "$dir"
  } > "$dir/env"
  local took=$((($(date +%s%N) - began) / 1000000))
  echo "s3-fixture: Swift s3api on $endpoint, bucket $bucket, up in ${took} ms" >&2
}

# Waits up to $2 tenths of a second for pid $1 to end; true when it has.
wait_gone() {
  local pid=$1 tenths=$2
  for _ in $(seq "$tenths"); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$pid" 2>/dev/null
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$pid" 100 && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" 50 || true
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  local name
  for name in proxy object container account memcached; do
    [ -s "$dir/$name.pid" ] && stop_pid "$(cat "$dir/$name.pid")"
  done
  rm -rf "$dir"
}

case "${1:-}" in
  install) install_packages ;;
  start) [ $# -eq 2 ] || die "usage: $0 start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) die "usage: $0 install | start DIR | stop DIR" ;;
esac
