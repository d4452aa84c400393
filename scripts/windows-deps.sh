#!/usr/bin/env bash
# Builds the agent's libraries for Windows x86-64 with MinGW-w64, static, from Debian's source
# packages: RE2, libcurl (Schannel, HTTP and HTTPS only), nlohmann-json, cpp-httplib, and zstd with
# libarchive (tar and zstd only, for the shared build cache's archives).
#
# The sources come through a private apt directory whose deb-src entries are derived at run time
# from this machine's own apt sources (scripts/debian-sources.sh); the system's apt configuration is
# read, never changed. The result is cached outside the checkout, in a folder keyed by the source
# versions, the compiler's version and this recipe's revision, so a second run on the same machine
# builds nothing.
#
# Usage: scripts/windows-deps.sh
#   Progress goes to standard error; the last line on standard output is the install prefix
#   (include/, lib/, lib/cmake/), for -DFERROLUX_WINDOWS_DEPS=<prefix>.
# Environment: FERROLUX_DEPS_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/windows-deps),
#   FERROLUX_JOBS (parallel compile jobs, default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
. scripts/debian-sources.sh

# Pinned source versions (Debian 12). Raise a pin to take a new upstream or security release.
re2_version=20220601+dfsg-1
curl_version=7.88.1-10+deb12u15
json_version=3.11.2-2
httplib_version=0.11.4+ds-1+deb12u1
zstd_version=1.5.4+dfsg2-5
# libarchive_version: scripts/debian-sources.sh, shared with the Linux build.
# Raise when a build option below changes, so the cache is rebuilt.
recipe_revision=2

log() { echo "windows-deps: $*" >&2; }

scripts/install-deps.sh g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev unicode-data \
  python3 python3-six patch >&2

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
cxx=x86_64-w64-mingw32-g++-posix
jobs="${FERROLUX_JOBS:-$(nproc)}"

# What the result depends on, one item a line; its hash names the cache folder.
key_text="$(
  echo "re2 $re2_version"
  echo "curl $curl_version"
  echo "nlohmann-json3 $json_version"
  echo "cpp-httplib $httplib_version"
  echo "libzstd $zstd_version"
  echo "libarchive $libarchive_version"
  echo "compiler $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix) $("$cxx" -dumpfullversion)"
  echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
  echo "unicode-data $(dpkg-query -W -f='${Version}' unicode-data)"
  echo "toolchain $(sha256sum "$toolchain" | cut -c1-16)"
  echo "recipe $recipe_revision"
)"
key="$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)"
cache="${FERROLUX_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/windows-deps}"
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
printf '%s\n' "$key_text" | sed 's/^/windows-deps:   /' >&2

log "fetching the source packages"
src="$work/src"
fetch_debian_sources "$work" "$src" \
  "re2=$re2_version" "curl=$curl_version" "nlohmann-json3=$json_version" "cpp-httplib=$httplib_version" \
  "libzstd=$zstd_version" "libarchive=$libarchive_version"
re2_src="$src/re2-$(debian_upstream "$re2_version")"
curl_src="$src/curl-$(debian_upstream "$curl_version")"
json_src="$src/nlohmann-json3-$(debian_upstream "$json_version")"
httplib_src="$src/cpp-httplib-$(debian_upstream "$httplib_version")"
zstd_src="$src/libzstd-$(debian_upstream "$zstd_version")"
libarchive_src="$src/libarchive-$(debian_upstream "$libarchive_version")"

common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
build() {  # name source-dir cmake-options...
  local name=$1 dir=$2 t=$SECONDS
  shift 2
  log "$name: configure"
  cmake -S "$dir" -B "$work/build-$name" "${common[@]}" "$@" >"$work/$name.log" 2>&1 \
    || { tail -n 40 "$work/$name.log" >&2; return 1; }
  log "$name: build"
  cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1 \
    && cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 \
    || { tail -n 40 "$work/$name.log" >&2; return 1; }
  log "$name: done in $((SECONDS - t)) s"
}

# RE2: Debian's tarball leaves out three generated tables; they are made again with the package's
# own scripts, from Debian's Unicode data (the package's patch points its scripts there).
py=/usr/bin/python3  # Debian's, with python3-six
[ -x "$py" ] || py=python3
(
  cd "$re2_src"
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  "$py" re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  "$py" re2/make_unicode_groups.py >re2/unicode_groups.cc
)
build re2 "$re2_src" -DRE2_BUILD_TESTING=OFF

# curl: HTTP and HTTPS only, TLS through Schannel only. No CA file or folder is compiled in: with one
# Schannel would check against a file of the build host instead of the Windows certificate store.
build curl "$curl_src" \
  -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF -DHTTP_ONLY=ON -DENABLE_UNICODE=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=ON \
  -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a

build nlohmann-json "$json_src" -DJSON_BuildTests=OFF -DJSON_Install=ON

build cpp-httplib "$httplib_src" -DHTTPLIB_COMPILE=OFF \
  -DHTTPLIB_USE_OPENSSL_IF_AVAILABLE=OFF -DHTTPLIB_USE_ZLIB_IF_AVAILABLE=OFF -DHTTPLIB_USE_BROTLI_IF_AVAILABLE=OFF

# zstd: the library alone, static, without its own worker threads (the agent runs zstd on one thread
# of its own).
build zstd "$zstd_src/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
  -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF

# libarchive: the static library only, with zstd and nothing else (libarchive_options), here also
# without iconv. Its install wants the shared library too, so the static one and the two public
# headers are put in place by hand.
t=$SECONDS
log "libarchive: configure"
cmake -S "$libarchive_src" -B "$work/build-libarchive" "${common[@]}" "${libarchive_options[@]}" -DENABLE_ICONV=OFF \
  -DZSTD_INCLUDE_DIR="$stage/include" -DZSTD_LIBRARY="$stage/lib/libzstd.a" \
  >"$work/libarchive.log" 2>&1 || { tail -n 40 "$work/libarchive.log" >&2; exit 1; }
log "libarchive: build"
cmake --build "$work/build-libarchive" -j "$jobs" --target archive_static >>"$work/libarchive.log" 2>&1 \
  || { tail -n 40 "$work/libarchive.log" >&2; exit 1; }
grep -q '^#define HAVE_ZSTD_H 1' "$work/build-libarchive/config.h" || { log "libarchive was built without zstd"; exit 1; }
install -m 0644 "$work/build-libarchive/libarchive/libarchive_static.a" "$stage/lib/libarchive_static.a"
install -m 0644 "$libarchive_src/libarchive/archive.h" "$libarchive_src/libarchive/archive_entry.h" "$stage/include/"
log "libarchive: done in $((SECONDS - t)) s"

# A compiled-in CA path would override the Windows store: refuse the result if one slipped in.
if grep -Eq '^#define CURL_CA_(BUNDLE|PATH) ' "$work/build-curl/lib/curl_config.h"; then
  log "curl was configured with a CA bundle or path; refusing the build"
  exit 1
fi

printf '%s\n' "$key_text" >"$stage/KEY"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
