#!/usr/bin/env bash
# A private Docker engine for the tests, the demo and the benchmark: its own data root, exec root,
# unix socket, pid file and containerd namespace, all inside one folder; no systemd, no iptables, no
# bridge, the vfs storage driver. It never reaches a registry: its proxy is a closed port on
# 127.0.0.1, so a missing image fails at once. The only image is one imported from the root file
# system of busybox-static (the busybox binary with its applet links).
#
# Usage:
#   tests/docker/dockerd-fixture.sh install      installs docker.io and busybox-static when missing
#   tests/docker/dockerd-fixture.sh start DIR    starts the daemon in DIR (made when missing, must be
#                                                empty), imports the image, writes DIR/env
#   tests/docker/dockerd-fixture.sh stop DIR     removes every container, stops the daemon by its pid
#                                                and removes DIR
#
# DIR/env holds two lines for `source`:
#   export DOCKER_HOST=unix://DIR/docker.sock
#   export FERROLUX_TEST_DOCKER_IMAGE=ferrolux-test-busybox:latest
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
image=ferrolux-test-busybox:latest
# Nothing listens on the discard port on loopback: every registry request fails at once.
closed_proxy=http://127.0.0.1:9

die() {
  echo "dockerd-fixture: $*" >&2
  exit 1
}

# The Debian client of docker.io when it is there, else whatever docker is on the search path.
docker_client() {
  if [ -x /usr/bin/docker ]; then echo /usr/bin/docker; else command -v docker; fi
}

install_packages() {
  local extra=(docker.io busybox-static)
  # With AppArmor on in the kernel the engine needs apparmor_parser to load its container profile.
  if [ "$(cat /sys/module/apparmor/parameters/enabled 2>/dev/null)" = Y ]; then extra+=(apparmor); fi
  "$top/scripts/install-deps.sh" "${extra[@]}"
  command -v dockerd >/dev/null || die "dockerd not found after installing docker.io"
  [ -x /bin/busybox ] || die "/bin/busybox not found after installing busybox-static"
}

# The image's root file system: /bin/busybox and one link per applet, plus the folders a container
# expects.
build_rootfs() {
  local root=$1
  mkdir -p "$root/bin" "$root/etc" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/workspace"
  chmod 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  local applet
  for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -sf busybox "$root/bin/$applet"
  done
  echo "root:x:0:0:root:/:/bin/sh" > "$root/etc/passwd"
  echo "root:x:0:" > "$root/etc/group"
}

start() {
  local dir=$1
  install_packages
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  local sock="$dir/docker.sock"
  # A unix socket path is limited to 107 bytes.
  [ "${#sock}" -lt 100 ] || die "socket path too long: $sock"
  mkdir -p "$dir/data" "$dir/exec"
  echo '{}' > "$dir/daemon.json"
  # A start that fails half-way leaves nothing running.
  # shellcheck disable=SC2064,SC2154
  trap "status=\$?; [ \"\$status\" -eq 0 ] || stop '$dir'" EXIT

  # A fresh session, so the daemon is not in the caller's process group; it is stopped by its pid.
  env HTTP_PROXY="$closed_proxy" HTTPS_PROXY="$closed_proxy" http_proxy="$closed_proxy" \
    https_proxy="$closed_proxy" NO_PROXY= no_proxy= \
    setsid dockerd \
    --config-file "$dir/daemon.json" \
    --host "unix://$sock" \
    --data-root "$dir/data" \
    --exec-root "$dir/exec" \
    --pidfile "$dir/dockerd.pid" \
    --containerd-namespace ferrolux-test \
    --containerd-plugins-namespace ferrolux-test-plugins \
    --iptables=false --ip6tables=false --bridge=none \
    --storage-driver=vfs \
    </dev/null >"$dir/dockerd.log" 2>&1 &
  echo $! > "$dir/dockerd.launch-pid"

  local client
  client=$(docker_client) || die "no docker client"
  export DOCKER_HOST="unix://$sock"
  local ok=
  for _ in $(seq 600); do
    if timeout 10 "$client" version --format '{{.Server.Version}}' >/dev/null 2>&1; then
      ok=1
      break
    fi
    kill -0 "$(cat "$dir/dockerd.launch-pid")" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ok" ]; then
    echo "dockerd-fixture: the engine did not come up; its log:" >&2
    tail -n 40 "$dir/dockerd.log" >&2 || true
    exit 1
  fi

  build_rootfs "$dir/rootfs"
  tar -C "$dir/rootfs" -cf "$dir/rootfs.tar" .
  timeout 120 "$client" import "$dir/rootfs.tar" "$image" >/dev/null || die "docker import failed"
  rm -rf "$dir/rootfs" "$dir/rootfs.tar"
  timeout 60 "$client" run --rm "$image" true || die "docker run --rm $image true failed"

  printf 'export DOCKER_HOST=%q\nexport FERROLUX_TEST_DOCKER_IMAGE=%q\n' "unix://$sock" "$image" > "$dir/env"
  echo "dockerd-fixture: engine $("$client" version --format '{{.Server.Version}}') on unix://$sock, image $image" >&2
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
  wait_gone "$pid" 200 && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" 50 || true
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  local client
  client=$(docker_client) || client=
  if [ -n "$client" ] && [ -S "$dir/docker.sock" ]; then
    export DOCKER_HOST="unix://$dir/docker.sock"
    local ids
    ids=$(timeout 30 "$client" ps -aq 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -z "$ids" ] || timeout 60 "$client" rm -f $ids >/dev/null 2>&1 || true
  fi
  local pid=
  [ -s "$dir/dockerd.pid" ] && pid=$(cat "$dir/dockerd.pid")
  [ -n "$pid" ] || { [ -s "$dir/dockerd.launch-pid" ] && pid=$(cat "$dir/dockerd.launch-pid"); }
  stop_pid "$pid"
  # The containerd that the daemon started for itself normally ends with it.
  if [ -s "$dir/exec/containerd/containerd.pid" ]; then
    stop_pid "$(cat "$dir/exec/containerd/containerd.pid")"
  fi
  # Mounts the engine may have left under the folder, deepest first.
  awk -v d="$dir/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$dir"
}

case "${1:-}" in
  install) install_packages ;;
  start) [ $# -eq 2 ] || die "usage: $0 start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) die "usage: $0 install | start DIR | stop DIR" ;;
esac
