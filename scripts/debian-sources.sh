# Shared by scripts/windows-deps.sh and scripts/archive-deps.sh (sourced, not run): fetching pinned
# Debian source packages, and the options of the small libarchive both builds make.

# fetch_debian_sources WORK DEST NAME=VERSION...
# Downloads the source packages through a private apt directory in WORK, whose deb-src entries are
# derived from this machine's own apt sources (the system's apt configuration is read, never
# changed), and unpacks each, with its patches applied, into DEST/NAME-UPSTREAM_VERSION.
fetch_debian_sources() {
  local work=$1 dest=$2
  shift 2
  local apt_dir="$work/apt" n=0 f etc_dir source_list source_parts
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dest"
  eval "$(apt-config shell etc_dir Dir::Etc/d source_list Dir::Etc::sourcelist/f source_parts Dir::Etc::sourceparts/d)"
  if [ -f "$source_list" ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$source_list" >"$apt_dir/sources/from-list.list"
  fi
  for f in "$source_parts"/*.sources; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources/part$n.sources"
  done
  for f in "$source_parts"/*.list; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$apt_dir/sources/part$n.list"
  done
  local apt_opts=(
    -o "Dir::Etc::SourceParts=$apt_dir/sources" -o Dir::Etc::SourceList=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
    -o "APT::Sandbox::User=$(id -un)"
  )
  apt-get "${apt_opts[@]}" -qq update >&2
  (
    cd "$dest"
    apt-get "${apt_opts[@]}" -qq source --download-only "$@" >&2
    # apt-get checked every file against the signed index; the patches of each package are applied.
    for d in *.dsc; do dpkg-source --no-check -x "$d" >/dev/null; done
  )
}

# The upstream part of a Debian version: 3.6.2-1+deb12u5 -> 3.6.2, 1:2.0-3 -> 2.0.
debian_upstream() {
  local v="${1#*:}"
  echo "${v%-*}"
}

# The libarchive of both builds (Debian 12). Raise the pin to take a new upstream or security release.
libarchive_version=3.6.2-1+deb12u5
# Its build options: the static library with zstd and nothing else (no crypto, XML, ACL,
# extended attributes or other compressors, no programs, no tests).
libarchive_options=(
  -DENABLE_ZSTD=ON
  -DENABLE_OPENSSL=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF -DENABLE_CNG=OFF -DENABLE_LIBB2=OFF
  -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZLIB=OFF -DENABLE_BZip2=OFF
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF
  -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF
  -DPOSIX_REGEX_LIB=NONE -DENABLE_WERROR=OFF
)
