#!/usr/bin/env bash
# Makes the release files in dist/ (emptied first):
#   ferrolux-agent_<version>_amd64.deb            the Debian package (cpack -G DEB)
#   ferrolux-agent-<version>-linux-amd64.tar.gz   the program, its manual page, the units, the
#                                                 settings file, README.md and copyright, in one
#                                                 folder of the same name
#   ferrolux-agent-<version>-windows-amd64.zip    when scripts/release-windows.sh is there (it makes it),
#                                                 unless FERROLUX_RELEASE_WINDOWS=0
#   SHA256SUMS                                    of every other file in dist/
# Builds the agent in build/ (the ci preset) when needed. Installs what it needs from Debian's
# packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

# dpkg-shlibdeps (dpkg-dev, in build-essential) and file find the package's library dependencies.
scripts/install-deps.sh file

jobs="${FERROLUX_JOBS:-$(nproc)}"
[ -f build/CMakeCache.txt ] || cmake --preset ci >/dev/null
cmake --build build -j "$jobs" --target ferrolux-agent ferrolux-agent-docs >/dev/null

rm -rf dist build/package
mkdir -p dist
(cd build && cpack -G DEB >/dev/null)
deb=$(find build/package -maxdepth 1 -name 'ferrolux-agent_*_amd64.deb' | head -n 1)
[ -n "$deb" ] || { echo "release: cpack made no .deb" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
cp "$deb" dist/

# The tarball, from the package's own files. Same bytes for the same commit: names sorted, owner
# root, times of the last commit.
stage=$(mktemp -d /tmp/fx-release.XXXXXX)
trap 'rm -rf "$stage"' EXIT
dpkg-deb -x "$deb" "$stage/deb"
name=ferrolux-agent-$version-linux-amd64
dest=$stage/$name
mkdir -p "$dest/systemd"
install -m 0755 "$stage/deb/usr/bin/ferrolux-agent" "$dest/ferrolux-agent"
install -m 0644 "$stage/deb/usr/share/man/man1/ferrolux-agent.1.gz" "$dest/ferrolux-agent.1.gz"
install -m 0644 "$stage/deb/usr/share/doc/ferrolux-agent/copyright" "$dest/copyright"
install -m 0644 "$stage/deb/lib/systemd/system/"ferrolux-agent*.service "$dest/systemd/"
install -m 0600 "$stage/deb/etc/ferrolux-agent/agent.env" "$dest/agent.env"
install -m 0644 README.md "$dest/README.md"
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - "$name" |
  gzip -9n >"dist/$name.tar.gz"

if [ "${FERROLUX_RELEASE_WINDOWS:-1}" != 0 ] && [ -x scripts/release-windows.sh ]; then
  scripts/release-windows.sh
fi

# The sums last, over everything in dist/ (a SHA256SUMS that the Windows script wrote included).
rm -f dist/SHA256SUMS
(cd dist && find . -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort | xargs -r sha256sum) >"$stage/SHA256SUMS"
mv "$stage/SHA256SUMS" dist/SHA256SUMS
echo "release $version in $top/dist:"
(cd dist && ls -l)
