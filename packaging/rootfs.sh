#!/usr/bin/env bash
# A throw-away Debian root file system: debootstrap's minbase of this machine's Debian release with
# the given packages, from the Debian mirror that this machine's own apt sources name. The first
# build is kept as a tarball in ${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/rootfs, one per release and
# package list, so later runs only unpack it. Needs root (debootstrap, device nodes, chroot).
#
# Usage: packaging/rootfs.sh DIR [PACKAGE ...]    DIR must be missing or empty
#        packaging/rootfs.sh --mirror             prints the mirror and the release it would use
#        packaging/rootfs.sh --packages-for DEB   prints the packages of the root for the agent's
#                                                 package: the first alternative of each of its
#                                                 Depends, and what the container image carries
#                                                 besides (ca-certificates, tini); the package's test
#                                                 and the image share this root and so its cache
set -euo pipefail

die() {
  echo "rootfs: $*" >&2
  exit 1
}

# The release of this machine (bookworm on Debian 12).
release() {
  # shellcheck disable=SC1091
  (. /etc/os-release && echo "${VERSION_CODENAME:-}")
}

# The first "deb" source of apt's configuration that carries the release itself with the main
# component, in the one-line form (sources.list, *.list) or the deb822 form (*.sources).
mirror() {
  local suite=$1 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        uri = $i; s = $(i + 1)
        if (s != suite) next
        for (j = i + 2; j <= NF; j++) if ($j == "main") { print uri; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Stanzas are separated by blank lines; comments start with #.
    awk -v suite="$suite" '
      function check() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") &&
            (" " comps " ") ~ / main / && enabled != "no") { split(uris, u, " "); print u[1]; found = 1 }
        types = suites = comps = uris = enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { if (!found) check(); next }
      { key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "types") types = val; else if (key == "suites") suites = val
        else if (key == "components") comps = val; else if (key == "uris") uris = val
        else if (key == "enabled") enabled = tolower(val) }
      END { if (!found) check() }' "$f"
  done
}

if [ "${1:-}" = --packages-for ]; then
  [ $# -eq 2 ] || die "usage: $0 --packages-for DEB"
  {
    dpkg-deb -f "$2" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g'
    echo ca-certificates
    echo tini
  } | sed '/^$/d' | sort -u
  exit 0
fi

suite=$(release)
[ -n "$suite" ] || die "no VERSION_CODENAME in /etc/os-release"
url=$(mirror "$suite" | head -n 1)

if [ "${1:-}" = --mirror ]; then
  [ -n "$url" ] || die "no apt source for $suite main"
  echo "$url $suite"
  exit 0
fi

[ $# -ge 1 ] || die "usage: $0 DIR [PACKAGE ...] | --mirror"
dir=$1
shift
[ "$(id -u)" -eq 0 ] || die "needs root"
if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then die "$dir is not empty"; fi

# One cache entry per release and sorted package list.
packages=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
key=$(printf '%s minbase %s\n' "$suite" "$packages" | sha256sum | cut -c1-16)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/rootfs"
tarball="$cache/$suite-minbase-$key.tar"

if [ ! -s "$tarball" ]; then
  [ -n "$url" ] || die "no apt source for $suite main in /etc/apt"
  command -v debootstrap >/dev/null || "$(dirname "$0")/../scripts/install-deps.sh" debootstrap
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "rootfs: debootstrap $suite (minbase${packages:+ + $packages}) from $url" >&2
  args=(--variant=minbase)
  [ -z "$packages" ] || args+=("--include=$packages")
  [ ! -f /usr/share/keyrings/debian-archive-keyring.gpg ] ||
    args+=(--keyring=/usr/share/keyrings/debian-archive-keyring.gpg)
  if ! debootstrap "${args[@]}" "$suite" "$work/root" "$url" >"$work/log" 2>&1; then
    tail -n 30 "$work/log" >&2
    [ ! -f "$work/root/debootstrap/debootstrap.log" ] || tail -n 30 "$work/root/debootstrap/debootstrap.log" >&2
    die "debootstrap failed"
  fi
  # Neither the downloaded packages nor the package lists are worth keeping.
  rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"* "$work/root/debootstrap"
  tar -C "$work/root" --numeric-owner -cf "$work/root.tar" .
  mv "$work/root.tar" "$tarball"
  rm -rf "$work"
  trap - EXIT
else
  echo "rootfs: $suite (minbase${packages:+ + $packages}) from the cache $tarball" >&2
fi

mkdir -p "$dir"
tar -C "$dir" --numeric-owner -xpf "$tarball"
