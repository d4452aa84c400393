#!/usr/bin/env bash
# The container image ferrolux-agent:<version>, made from Debian packages only and without a
# registry: the throw-away root of packaging/rootfs.sh (minbase with git, openssh-client,
# ca-certificates, tini and the package's libraries), the agent's .deb installed into it with dpkg
# (which makes the ferrolux user), the docker command-line client taken from Debian's docker.io
# package, then `docker import` with the entry point, user and state volume set by --change.
# The engine is the one of DOCKER_HOST (or the default socket). Needs root.
#
# Usage: packaging/container/build-image.sh DEB [TAG]     TAG defaults to ferrolux-agent:<version>
# Prints the image's tag on standard output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

die() {
  echo "build-image: $*" >&2
  exit 1
}

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -f "$1" ]; then die "usage: $0 DEB [TAG]"; fi
deb=$1
version=$(dpkg-deb -f "$deb" Version)
tag=${2:-ferrolux-agent:$version}
state=/var/lib/ferrolux-agent

work=$(mktemp -d /tmp/fx-image.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
# shellcheck disable=SC2046
"$top/packaging/rootfs.sh" "$root" $("$top/packaging/rootfs.sh" --packages-for "$deb")

cp "$deb" "$root/tmp/agent.deb"
chroot "$root" dpkg -i /tmp/agent.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; die "dpkg -i failed"; }
rm "$root/tmp/agent.deb"

# The docker client alone, from Debian's docker.io package (the engine stays out of the image),
# kept in the cache beside the roots.
debs="${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/debs"
mkdir -p "$debs"
client_deb=$(find "$debs" -maxdepth 1 -name 'docker.io_*_amd64.deb' | sort | tail -n 1)
if [ -z "$client_deb" ]; then
  if ! (cd "$debs" && apt-get download -q docker.io >"$work/apt.log" 2>&1); then
    apt-get update -qq >/dev/null 2>&1 || true
    (cd "$debs" && apt-get download -q docker.io >"$work/apt.log" 2>&1) || { cat "$work/apt.log" >&2; die "apt-get download docker.io failed"; }
  fi
  client_deb=$(find "$debs" -maxdepth 1 -name 'docker.io_*_amd64.deb' | sort | tail -n 1)
fi
mkdir -p "$work/docker.io"
dpkg-deb -x "$client_deb" "$work/docker.io"
install -m 0755 "$work/docker.io/usr/bin/docker" "$root/usr/bin/docker"
install -d "$root/usr/share/doc/docker.io"
install -m 0644 "$work/docker.io/usr/share/doc/docker.io/copyright" "$root/usr/share/doc/docker.io/copyright"
chroot "$root" /usr/bin/docker --version >/dev/null || die "the docker client does not run in the image"

# What a container never reads: documentation but the copyright files, manual pages, message
# catalogues, apt's caches, logs.
find "$root/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete
rm -rf "$root/usr/share/man/"* "$root/usr/share/info/"* "$root/usr/share/locale/"* \
  "$root/var/cache/apt/"*.bin "$root/var/cache/debconf/"*-old "$root/var/log/"*.log "$root/tmp/"*

# The image: tini as PID 1 reaps what steps leave and hands SIGTERM (docker stop) to the agent.
tar -C "$root" --numeric-owner -cf "$work/root.tar" .
docker import \
  --change "USER ferrolux" \
  --change "ENV FERROLUX_STATE_DIR=$state" \
  --change "WORKDIR $state" \
  --change "VOLUME $state" \
  --change "LABEL org.opencontainers.image.title=ferrolux-agent org.opencontainers.image.version=$version" \
  --change 'ENTRYPOINT ["/usr/bin/tini", "--", "/usr/bin/ferrolux-agent"]' \
  --message "ferrolux-agent $version" \
  "$work/root.tar" "$tag" >/dev/null || die "docker import failed"
echo "$tag"
