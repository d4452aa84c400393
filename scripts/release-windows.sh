#!/usr/bin/env bash
# The Windows release: dist/ferrolux-agent-<version>-windows-amd64.zip with ferrolux-agent.exe
# (the MinGW-w64 cross build, stripped) and README.txt (packaging/windows/README.txt, CR LF line
# ends), and its line in dist/SHA256SUMS (replaced when there; scripts/release.sh rewrites the file
# over all of dist/ after calling this script).
#
# Usage: scripts/release-windows.sh [--check]
#   --check  also unpacks the zip, checks that it holds exactly those two files, that the exe is the
#            one built, carries its manifest, version information (the project's version) and Event
#            Log messages, and runs -h under wine, and that SHA256SUMS matches.
# Environment: FERROLUX_WINDOWS_EXE, an exe already built (scripts/ci-windows.sh passes its own);
#   without it the exe is built into build-mingw.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
check=""
[ "${1:-}" = "--check" ] && check=1

scripts/install-deps.sh zip unzip binutils-mingw-w64-x86-64 >&2

version="$(sed -n 's/^project(ferrolux_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "release-windows: no version in CMakeLists.txt" >&2; exit 1; }

exe="${FERROLUX_WINDOWS_EXE:-}"
if [ -z "$exe" ]; then
  deps="$(scripts/windows-deps.sh | tail -n 1)"
  cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DFERROLUX_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DFERROLUX_WERROR=ON -DFERROLUX_BENCH=OFF >&2
  cmake --build build-mingw -j "${FERROLUX_JOBS:-$(nproc)}" --target ferrolux-agent >&2
  exe="$root/build-mingw/bin/ferrolux-agent.exe"
fi

name="ferrolux-agent-$version-windows-amd64"
zip_path="$root/dist/$name.zip"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p dist "$stage/$name"
cp "$exe" "$stage/$name/ferrolux-agent.exe"
x86_64-w64-mingw32-strip "$stage/$name/ferrolux-agent.exe" 2>/dev/null || true
sed 's/$/\r/' packaging/windows/README.txt >"$stage/$name/README.txt"
# The same inputs give the same zip: fixed times (the last commit's), no extra attributes.
stamp="$(git log -1 --format=%ct 2>/dev/null || echo 315532800)"
touch -d "@$stamp" "$stage/$name" "$stage/$name"/*
rm -f "$zip_path"
(cd "$stage" && TZ=UTC zip -q -X -D -9 "$zip_path" "$name/ferrolux-agent.exe" "$name/README.txt")

sum_line="$(cd dist && sha256sum "$name.zip")"
touch dist/SHA256SUMS
grep -v "  $name.zip\$" dist/SHA256SUMS >"$stage/sums" || true
echo "$sum_line" >>"$stage/sums"
LC_ALL=C sort -k2 "$stage/sums" >dist/SHA256SUMS
echo "release-windows: dist/$name.zip ($(stat -c %s "$zip_path") bytes; ferrolux-agent.exe $(stat -c %s "$stage/$name/ferrolux-agent.exe") bytes)"

if [ -n "$check" ]; then
  fail() { echo "release-windows: check failed: $*" >&2; exit 1; }
  listed="$(unzip -Z1 "$zip_path" | LC_ALL=C sort | tr '\n' ' ')"
  [ "$listed" = "$name/README.txt $name/ferrolux-agent.exe " ] || fail "the zip holds: $listed"
  unzip -q "$zip_path" -d "$stage/unpacked"
  cmp -s "$stage/unpacked/$name/ferrolux-agent.exe" "$stage/$name/ferrolux-agent.exe" || fail "the exe differs"
  grep -q $'sc.exe create FerroluxAgent binPath= .*\r$' "$stage/unpacked/$name/README.txt" || fail "README.txt"
  (cd dist && grep "  $name.zip\$" SHA256SUMS | sha256sum -c --quiet -) || fail "SHA256SUMS does not match"
  out="$(cd "$stage/unpacked/$name" && timeout 60 wine ferrolux-agent.exe -h 2>&1 </dev/null)" \
    || fail "ferrolux-agent.exe -h under wine failed"
  # The program's name as invoked (wine hands over the whole path).
  case "$out" in "Usage of "*"ferrolux-agent.exe:"$'\n'*) ;; *) fail "-h printed: $out" ;; esac
  grep -q -- "-step-timeout duration" <<<"$out" || fail "-h printed: $out"
  # The resources, read back from the exe: the manifest, the version information, the Event Log's
  # message table.
  res="$(x86_64-w64-mingw32-windres -i "$stage/unpacked/$name/ferrolux-agent.exe" -O rc 2>&1)" \
    || fail "no resources in the exe: $res"
  IFS=. read -r v1 v2 v3 v4 <<<"$version"
  for want in "FILEVERSION ${v1:-0}, ${v2:-0}, ${v3:-0}, ${v4:-0}" "PRODUCTVERSION ${v1:-0}, ${v2:-0}, ${v3:-0}, ${v4:-0}" \
    "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
    'VALUE "ProductName", "Ferrolux agent"' 'VALUE "FileDescription", "Ferrolux build agent"' \
    'requestedExecutionLevel level=""asInvoker""' '>true</longPathAware>' \
    'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""' 'RT_MESSAGETABLE'; do
    grep -qF -- "$want" <<<"$res" || fail "the exe's resources lack $want"
  done
  echo "release-windows: the zip holds the exe and README.txt, the sum matches, the exe carries its manifest, version" \
    "$version and Event Log messages, and runs -h under wine"
fi
