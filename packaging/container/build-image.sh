#!/usr/bin/env bash
# The container image ferrolux-agent:<version>, made from Debian packages only and without a
# registry: the throw-away root of packaging/rootfs.sh (minbase with git, openssh-client,
# ca-certificates, tini and the package's libraries) with the ferrolux user made first with the
# fixed uid and gid 10001, the agent's .deb installed into it with dpkg, the docker command-line
# client taken from Debian's docker.io package and the health check; `docker import` makes it a
# base image, and the Dockerfile beside this script adds the user, settings, health check and
# entry point (a build from a local image: no registry is asked).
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
# The agent's uid and gid in the image (the Dockerfile's USER says the same).
ids=10001

work=$(mktemp -d /tmp/fx-image.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
# shellcheck disable=SC2046
"$top/packaging/rootfs.sh" "$root" $("$top/packaging/rootfs.sh" --packages-for "$deb")

# The user first, with its fixed ids: the package's postinst keeps a user it finds.
chroot "$root" groupadd --gid "$ids" ferrolux
chroot "$root" useradd --uid "$ids" --gid "$ids" --home-dir "$state" --no-create-home \
  --shell /usr/sbin/nologin --comment "Ferrolux build agent" ferrolux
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
install -m 0755 "$here/healthcheck.sh" "$root/usr/local/bin/ferrolux-agent-healthcheck"

# What a container never reads: documentation but the copyright files, manual pages, message
# catalogues, apt's caches, logs.
find "$root/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete
rm -rf "$root/usr/share/man/"* "$root/usr/share/info/"* "$root/usr/share/locale/"* \
  "$root/var/cache/apt/"*.bin "$root/var/cache/debconf/"*-old "$root/var/log/"*.log "$root/tmp/"*

# The base from the root, then the image's settings from the Dockerfile.
tar -C "$root" --numeric-owner -cf "$work/root.tar" .
base=ferrolux-agent-base:$version-$$
docker import --message "ferrolux-agent $version root" "$work/root.tar" "$base" >/dev/null ||
  die "docker import failed"
mkdir "$work/context"
cp "$here/Dockerfile" "$work/context/Dockerfile"
if ! DOCKER_BUILDKIT=0 docker build -q --build-arg "BASE=$base" --build-arg "VERSION=$version" \
  -t "$tag" "$work/context" >"$work/build.log" 2>&1; then
  docker rmi "$base" >/dev/null 2>&1 || true
  cat "$work/build.log" >&2
  die "docker build failed"
fi
docker rmi "$base" >/dev/null 2>&1 || true
echo "$tag"
