#!/usr/bin/env bash
# CI stage: installing and running unattended on Linux. Makes the release files (scripts/release.sh:
# the .deb, the tarball, SHA256SUMS) and checks them; lintian on the package (no errors); the
# package in a throw-away Debian root (tests/packaging/package_test.sh); the Kubernetes files
# rendered and checked offline (tests/packaging/kubernetes_test.sh); then, on the private Docker
# engine of tests/docker/dockerd-fixture.sh, the package under a real systemd as the PID 1 of a
# container (tests/packaging/systemd_test.sh: one user per instance, drain on upgrade, removal,
# purge), several agents on one machine with the shell executor (8 agents, 100 jobs) and the
# docker executor (8 agents, 16 jobs), the container image built and run
# (tests/packaging/image_test.sh), and the swarm stack on a swarm of two more private engines
# (tests/packaging/swarm_test.sh). Needs root (debootstrap, chroot). The throw-away roots are
# cached in ${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux.
# Reuses the build of scripts/test.sh (build/, the ci preset).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bin=build/bin
if [ ! -x "$bin/ferrolux-agent" ] || [ ! -x "$bin/ferrolux-devplane" ]; then
  echo "ci-packaging: build first (scripts/test.sh)" >&2
  exit 1
fi

# debootstrap for the root, lintian, systemd for systemd-analyze (no systemd runs here), man-db for
# its check of the manual page the units name.
scripts/install-deps.sh debootstrap lintian systemd man-db file

echo "== release files"
# The Linux files only: the Windows stage builds the zip and checks it under wine.
FERROLUX_RELEASE_WINDOWS=0 scripts/release.sh
version=$(dpkg-deb -f dist/ferrolux-agent_*_amd64.deb Version)
deb=dist/ferrolux-agent_${version}_amd64.deb
(cd dist && sha256sum --quiet -c SHA256SUMS)
sums=$(cut -d' ' -f3 dist/SHA256SUMS | LC_ALL=C sort)
files=$(cd dist && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort)
[ "$sums" = "$files" ] || { echo "ci-packaging: SHA256SUMS does not cover dist/ exactly" >&2; exit 1; }
changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/ferrolux-agent/changelog.gz | gzip -dc | head -n 1)
case "$changelog" in
  "ferrolux-agent ($version) "*) ;;
  *) echo "ci-packaging: packaging/debian/changelog starts with \"$changelog\", not version $version" >&2; exit 1 ;;
esac
# The fields are read whole before they are matched: grep -q ends at its first match, and under
# pipefail a writer that then meets the closed pipe would fail the check.
control=$(dpkg-deb -f "$deb" Depends Recommends)
for want in "Depends:.*\bgit\b" "Depends:.*openssh-client" "Depends:.*libcurl4" "Recommends: docker.io | docker-ce"; do
  grep -Eq "$want" <<<"$control" || { echo "ci-packaging: control lacks $want" >&2; exit 1; }
done
tarball=dist/ferrolux-agent-$version-linux-amd64.tar.gz
untar=$(mktemp -d /tmp/fx-ci-tar.XXXXXX)
tar -C "$untar" -xzf "$tarball"
usage=$("$untar/ferrolux-agent-$version-linux-amd64/ferrolux-agent" -h 2>&1) || true
grep -q '^Usage of ' <<<"$usage" ||
  { echo "ci-packaging: the tarball's program does not run -h" >&2; rm -rf "$untar"; exit 1; }
rm -rf "$untar"
echo "ok: dist/ holds the .deb, the tarball and their SHA256SUMS"

echo "== lintian"
lint=$(lintian "$deb" 2>&1 | grep -E '^[EW]: ' || true)
[ -z "$lint" ] || echo "$lint"
if grep -q '^E: ' <<<"$lint"; then
  echo "ci-packaging: lintian reports errors" >&2
  exit 1
fi
echo "ok: lintian, no errors"

echo "== the package in a throw-away root"
timeout 900 tests/packaging/package_test.sh "$deb"

echo "== the Kubernetes files"
timeout 300 tests/packaging/kubernetes_test.sh

echo "== several agents, shell executor"
timeout 300 tests/packaging/multi_agent_test.sh "$bin/ferrolux-agent" "$bin/ferrolux-devplane"

tests/docker/dockerd-fixture.sh install
engine=$(mktemp -d /tmp/fx-ci-pkg-engine.XXXXXX)
cleanup() { "$top/tests/docker/dockerd-fixture.sh" stop "$engine" || true; }
trap cleanup EXIT
timeout 180 tests/docker/dockerd-fixture.sh start "$engine"
# shellcheck disable=SC1091
source "$engine/env"

echo "== the package under systemd as PID 1 of a container"
timeout 900 tests/packaging/systemd_test.sh "$deb" "$bin/ferrolux-devplane"

echo "== several agents, docker executor (DOCKER_HOST=$DOCKER_HOST)"
timeout 300 tests/packaging/multi_agent_test.sh "$bin/ferrolux-agent" "$bin/ferrolux-devplane" --docker

echo "== the container image"
image=$(timeout 900 packaging/container/build-image.sh "$deb")
echo "image $image: $(docker image inspect -f '{{.Size}}' "$image" | awk '{ printf "%.0f MB", $1 / 1e6 }')"
timeout 300 tests/packaging/image_test.sh "$image" "$bin/ferrolux-devplane"

echo "== the swarm stack on two private engines"
timeout 600 tests/packaging/swarm_test.sh "$image" "$bin/ferrolux-devplane"
echo "ci-packaging: passed"
