#!/usr/bin/env bash
# Builds the libarchive that the Linux agent links: static, from Debian's source package, with zstd
# (the system's shared libzstd, which libcurl loads anyway) and nothing else. Debian's own
# libarchive13 loads ten more libraries (libxml2 with ICU and the shared C++ runtime, nettle, acl,
# lzma, lz4, bz2, ...), which a process that waits for work for months would carry for nothing.
#
# The source package comes as in scripts/windows-deps.sh (scripts/debian-sources.sh); the result is
# cached outside the checkout in a folder keyed by the source version, the compiler, the build flags
# and this recipe's revision, so a second run builds nothing. CMake runs it when it configures a Linux
# build of the agent (FERROLUX_STATIC_CXX); it can also be run by hand.
#
# Usage: scripts/archive-deps.sh
#   Progress goes to standard error; the last line on standard output is the install prefix
#   (include/archive.h, include/archive_entry.h, lib/libarchive.a).
# Environment: FERROLUX_DEPS_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/archive-deps),
#   FERROLUX_JOBS (parallel compile jobs, default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/debian-sources.sh

# Raise when a build option below changes, so the cache is rebuilt.
recipe_revision=1

log() { echo "archive-deps: $*" >&2; }

scripts/install-deps.sh dpkg-dev libzstd-dev >&2

cc=cc
jobs="${FERROLUX_JOBS:-$(nproc)}"
# Debian's hardening flags, as its own packages are built with; position-independent, for the
# agent's PIE.
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS | sed 's/-ffile-prefix-map=[^ ]*//g') -fPIC"

key_text="$(
  echo "libarchive $libarchive_version"
  echo "libarchive options ${libarchive_options[*]}"
  echo "compiler $("$cc" --version | head -n 1) $("$cc" -dumpfullversion) $("$cc" -dumpmachine)"
  echo "cflags $cflags"
  echo "libzstd-dev $(dpkg-query -W -f='${Version}' libzstd-dev)"
  echo "recipe $recipe_revision"
)"
key="$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)"
cache="${FERROLUX_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/archive-deps}"
prefix="$cache/$key"
mkdir -p "$cache"

# One builder at a time per cache; a second run waits and then finds the result.
exec 9>"$cache/.lock"
flock 9

if [ -f "$prefix/KEY" ]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi

started=$SECONDS
work="$(mktemp -d "$cache/build.XXXXXX")"
stage="$work/prefix"
trap 'rm -rf "$work"' EXIT
log "building into $prefix (work folder $work)"
printf '%s\n' "$key_text" | sed 's/^/archive-deps:   /' >&2

log "fetching the source package"
fetch_debian_sources "$work" "$work/src" "libarchive=$libarchive_version"
src="$work/src/libarchive-$(debian_upstream "$libarchive_version")"

log "configure"
CC="$cc" CFLAGS="$cflags" cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "${libarchive_options[@]}" \
  >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
log "build"
cmake --build "$work/build" -j "$jobs" --target archive_static >>"$work/build.log" 2>&1 \
  || { tail -n 40 "$work/build.log" >&2; exit 1; }
for want in HAVE_ZSTD_H HAVE_ICONV; do
  grep -q "^#define $want 1" "$work/build/config.h" || { log "libarchive was configured without $want"; exit 1; }
done
for unwanted in HAVE_LIBXML_XMLREADER_H HAVE_LZMA_H HAVE_BZLIB_H HAVE_ZLIB_H HAVE_LZ4_H HAVE_NETTLE_SHA_H \
  HAVE_OPENSSL_EVP_H HAVE_ACL_LIBACL_H HAVE_SYS_ACL_H; do
  if grep -q "^#define $unwanted 1" "$work/build/config.h"; then
    log "libarchive was configured with $unwanted; refusing the build"
    exit 1
  fi
done
mkdir -p "$stage/include" "$stage/lib"
install -m 0644 "$work/build/libarchive/libarchive.a" "$stage/lib/libarchive.a"
install -m 0644 "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$stage/include/"

printf '%s\n' "$key_text" >"$stage/KEY"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
