#!/usr/bin/env bash
# Real projects' builds through the agent, as a user runs them: three small projects (a C library
# with CMake, ctest and ccache; a Node.js package with npm dependencies and mocha; a Python package
# with a venv and pytest), each a local git repository with a cache path, a test step and an
# artifact, each built twice (cold cache, then warm) by build/bin/ferrolux-agent on the local
# control plane, with the shell executor and with the docker executor on a private engine.
#
# NOT part of CI: the Node.js project's dependencies come from the npm registry (npm's own client,
# once, for the shell executor's cold build; the docker executor's containers have no network and
# install offline from that npm cache), the image is a Debian root made with debootstrap from this
# machine's apt mirror (cached, see below), and a whole run takes several minutes.
#
# Usage: scripts/real-builds.sh [--shell-only | --docker-only] [--keep] [--as-root]
#   --shell-only, --docker-only   run one executor only
#   --keep                        keep the run folder (.real-builds/) with the logs when all passed
#   --as-root                     run the agent as root; by default, when started as root, the
#                                 agent runs as the unprivileged user nobody, as the package's
#                                 service runs as its own user
#
# The docker executor's images, ferrolux-real-<project>:latest, are Debian minbase roots with each
# project's toolchain (packaging/rootfs.sh, then apt-get inside the root; the tarballs are kept in
# ${XDG_CACHE_HOME:-~/.cache}/ferrolux/real-builds) imported with `docker import` into a private
# engine (tests/docker/dockerd-fixture.sh), which never reaches a registry. Making the roots needs
# root, as does the private engine.
#
# Prints one table row per build (project, executor, cold/warm, outcome, wall time, the time spent
# outside the steps); every build's log is in .real-builds/logs/<buildId>.log. Exits 1 when a build
# did not end as expected or a check of its log or artifacts failed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

run_shell=1
run_docker=1
keep=
as_root=
for arg in "$@"; do
  case "$arg" in
    --shell-only) run_docker= ;;
    --docker-only) run_shell= ;;
    --keep) keep=1 ;;
    --as-root) as_root=1 ;;
    *) echo "usage: $0 [--shell-only | --docker-only] [--keep] [--as-root]" >&2; exit 2 ;;
  esac
done

out="$top/.real-builds"

die() {
  echo "real-builds: $*" >&2
  exit 1
}
say() { echo "== $*" >&2; }

# ---------------------------------------------------------------------------------------------
# Host tools

install_host_tools() {
  local extra=(ccache python3-venv python3-pytest nodejs perl)
  # A nodejs from elsewhere may bring its own npm, which Debian's npm package would conflict with.
  command -v npm >/dev/null || extra+=(npm)
  "$top/scripts/install-deps.sh" "${extra[@]}"
  [ -z "$run_docker" ] || "$top/tests/docker/dockerd-fixture.sh" install
}

build_agent() {
  [ -f build/CMakeCache.txt ] || cmake --preset ci >/dev/null
  cmake --build build -j "${FERROLUX_JOBS:-6}" --target ferrolux-agent ferrolux-devplane >/dev/null
}

# ---------------------------------------------------------------------------------------------
# The projects: each a working tree committed and pushed to a bare repository served over file://.

commit_project() {
  local name=$1
  local work="$out/projects/$name"
  git -C "$work" init -q -b main
  git -C "$work" add -A
  git -C "$work" -c user.name=real -c user.email=real@localhost commit -qm "$name"
  git init -q --bare -b main "$out/repos/$name.git"
  git -C "$work" push -q "$out/repos/$name.git" main
}

make_clib() {
  local d="$out/projects/clib"
  mkdir -p "$d/include/strkit" "$d/src" "$d/tests" "$d/ci"
  cat > "$d/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(strkit VERSION 1.2.0 LANGUAGES C)

# The revision that the library reports, from the checkout.
execute_process(COMMAND git describe --always --dirty WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  OUTPUT_VARIABLE STRKIT_REVISION ERROR_VARIABLE git_error RESULT_VARIABLE git_status
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT git_status EQUAL 0)
  message(WARNING "no git revision: ${git_error}")
  set(STRKIT_REVISION unknown)
endif()
message(STATUS "strkit revision ${STRKIT_REVISION}")

set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
add_compile_options(-Wall -Wextra -Werror)

add_library(strkit STATIC src/trim.c src/split.c src/case.c src/hex.c src/utf8.c src/version.c)
target_compile_definitions(strkit PRIVATE STRKIT_REVISION="${STRKIT_REVISION}")
target_include_directories(strkit PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)

include(GNUInstallDirs)
install(TARGETS strkit ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

enable_testing()
add_executable(strkit_tests tests/main.c tests/test_trim.c tests/test_split.c tests/test_case.c
  tests/test_hex.c tests/test_utf8.c)
target_link_libraries(strkit_tests PRIVATE strkit)
foreach(t trim split case hex utf8)
  add_test(NAME ${t} COMMAND strkit_tests ${t})
endforeach()
EOF
  cat > "$d/include/strkit/strkit.h" <<'EOF'
#ifndef STRKIT_H
#define STRKIT_H
#include <stddef.h>

/* Trims blanks at both ends in place; returns s. */
char *sk_trim(char *s);
/* Splits s at sep into at most max fields (pointers into s, which is changed); returns the count. */
size_t sk_split(char *s, char sep, char **fields, size_t max);
/* Upper/lower case of ASCII letters in place. */
void sk_upper(char *s);
void sk_lower(char *s);
/* Hex encoding of n bytes into out (2n+1 bytes); decoding returns the byte count or -1. */
void sk_hex_encode(const unsigned char *in, size_t n, char *out);
long sk_hex_decode(const char *in, unsigned char *out, size_t max);
/* The library's version and the revision it was built from. */
const char *sk_version(void);
/* Number of code points of a UTF-8 text, or -1 when it is not valid UTF-8. */
long sk_utf8_length(const char *s);
#endif
EOF
  cat > "$d/src/trim.c" <<'EOF'
#include <string.h>
#include "strkit/strkit.h"

static int blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char *sk_trim(char *s) {
  size_t n = strlen(s);
  while (n > 0 && blank(s[n - 1])) s[--n] = '\0';
  size_t k = 0;
  while (blank(s[k])) k++;
  memmove(s, s + k, n - k + 1);
  return s;
}
EOF
  cat > "$d/src/split.c" <<'EOF'
#include "strkit/strkit.h"

size_t sk_split(char *s, char sep, char **fields, size_t max) {
  size_t n = 0;
  if (max == 0) return 0;
  fields[n++] = s;
  for (; *s; s++) {
    if (*s == sep && n < max) {
      *s = '\0';
      fields[n++] = s + 1;
    }
  }
  return n;
}
EOF
  cat > "$d/src/case.c" <<'EOF'
#include "strkit/strkit.h"

void sk_upper(char *s) {
  for (; *s; s++)
    if (*s >= 'a' && *s <= 'z') *s = (char)(*s - 'a' + 'A');
}

void sk_lower(char *s) {
  for (; *s; s++)
    if (*s >= 'A' && *s <= 'Z') *s = (char)(*s - 'A' + 'a');
}
EOF
  cat > "$d/src/hex.c" <<'EOF'
#include "strkit/strkit.h"

static const char digits[] = "0123456789abcdef";

void sk_hex_encode(const unsigned char *in, size_t n, char *out) {
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
  out[2 * n] = '\0';
}

static int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

long sk_hex_decode(const char *in, unsigned char *out, size_t max) {
  size_t n = 0;
  while (in[0] && in[1]) {
    int hi = nibble(in[0]), lo = nibble(in[1]);
    if (hi < 0 || lo < 0 || n == max) return -1;
    out[n++] = (unsigned char)(hi << 4 | lo);
    in += 2;
  }
  return in[0] ? -1 : (long)n;
}
EOF
  cat > "$d/src/version.c" <<'EOF'
#include "strkit/strkit.h"

const char *sk_version(void) { return "1.2.0 (" STRKIT_REVISION ")"; }
EOF
  cat > "$d/src/utf8.c" <<'EOF'
#include "strkit/strkit.h"

long sk_utf8_length(const char *s) {
  const unsigned char *p = (const unsigned char *)s;
  long n = 0;
  while (*p) {
    int extra = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
    if (extra < 0) return -1;
    p++;
    for (int i = 0; i < extra; i++, p++)
      if ((*p >> 6) != 2) return -1;
    n++;
  }
  return n;
}
EOF
  cat > "$d/tests/check.h" <<'EOF'
#ifndef CHECK_H
#define CHECK_H
#include <stdio.h>
extern int failures;
#define CHECK(cond)                                                         \
  do {                                                                      \
    if (!(cond)) {                                                          \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                           \
    }                                                                       \
  } while (0)
void test_trim(void);
void test_split(void);
void test_case(void);
void test_hex(void);
void test_utf8(void);
#endif
EOF
  cat > "$d/tests/main.c" <<'EOF'
#include <string.h>
#include "check.h"
#include "strkit/strkit.h"

int failures = 0;

int main(int argc, char **argv) {
  static const struct { const char *name; void (*fn)(void); } tests[] = {
      {"trim", test_trim}, {"split", test_split}, {"case", test_case}, {"hex", test_hex}, {"utf8", test_utf8}};
  int ran = 0;
  for (size_t i = 0; i < sizeof tests / sizeof tests[0]; i++) {
    if (argc > 1 && strcmp(argv[1], tests[i].name) != 0) continue;
    tests[i].fn();
    printf("ran %s against strkit %s\n", tests[i].name, sk_version());
    ran++;
  }
  if (ran == 0) {
    fprintf(stderr, "no test named %s\n", argc > 1 ? argv[1] : "");
    return 2;
  }
  return failures ? 1 : 0;
}
EOF
  cat > "$d/tests/test_trim.c" <<'EOF'
#include <string.h>
#include "check.h"
#include "strkit/strkit.h"

void test_trim(void) {
  char a[] = "  hello \t\n", b[] = "", c[] = "   ", d[] = "x";
  CHECK(strcmp(sk_trim(a), "hello") == 0);
  CHECK(strcmp(sk_trim(b), "") == 0);
  CHECK(strcmp(sk_trim(c), "") == 0);
  CHECK(strcmp(sk_trim(d), "x") == 0);
}
EOF
  cat > "$d/tests/test_split.c" <<'EOF'
#include <string.h>
#include "check.h"
#include "strkit/strkit.h"

void test_split(void) {
  char s[] = "a,b,,c";
  char *f[8];
  CHECK(sk_split(s, ',', f, 8) == 4);
  CHECK(strcmp(f[0], "a") == 0 && strcmp(f[2], "") == 0 && strcmp(f[3], "c") == 0);
  char t[] = "x:y:z";
  CHECK(sk_split(t, ':', f, 2) == 2);
  CHECK(strcmp(f[1], "y:z") == 0);
}
EOF
  cat > "$d/tests/test_case.c" <<'EOF'
#include <string.h>
#include "check.h"
#include "strkit/strkit.h"

void test_case(void) {
  char s[] = "Mixed Case 123";
  sk_upper(s);
  CHECK(strcmp(s, "MIXED CASE 123") == 0);
  sk_lower(s);
  CHECK(strcmp(s, "mixed case 123") == 0);
}
EOF
  cat > "$d/tests/test_hex.c" <<'EOF'
#include <string.h>
#include "check.h"
#include "strkit/strkit.h"

void test_hex(void) {
  const unsigned char in[] = {0x00, 0x7f, 0xab, 0xff};
  char buf[9];
  unsigned char back[4];
  sk_hex_encode(in, 4, buf);
  CHECK(strcmp(buf, "007fabff") == 0);
  CHECK(sk_hex_decode("007FABff", back, 4) == 4 && memcmp(back, in, 4) == 0);
  CHECK(sk_hex_decode("0g", back, 4) == -1);
  CHECK(sk_hex_decode("abc", back, 4) == -1);
}
EOF
  cat > "$d/tests/test_utf8.c" <<'EOF'
#include "check.h"
#include "strkit/strkit.h"

void test_utf8(void) {
  CHECK(sk_utf8_length("") == 0);
  CHECK(sk_utf8_length("abc") == 3);
  CHECK(sk_utf8_length("gr\xc3\xbc\xc3\x9f") == 4);
  CHECK(sk_utf8_length("\xe2\x82\xac\xf0\x9f\x98\x80") == 2);
  CHECK(sk_utf8_length("\xc3") == -1);
  CHECK(sk_utf8_length("\xff") == -1);
}
EOF
  # The compiler cache lives in the tree, so the agent can keep it; with the base folder set, the
  # work tree's own path does not reach ccache's hashes.
  cat > "$d/ci/env.sh" <<'EOF'
export CCACHE_DIR="$PWD/.ccache"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
EOF
  printf '/build/\n/dist/\n/.ccache/\n' > "$d/.gitignore"
  commit_project clib
}

make_node() {
  local d="$out/projects/nodeapp"
  mkdir -p "$d/lib" "$d/test"
  cat > "$d/package.json" <<'EOF'
{
  "name": "version-gate",
  "version": "0.3.1",
  "description": "Checks a set of package versions against ranges",
  "main": "lib/index.js",
  "files": ["lib/"],
  "scripts": {
    "test": "mocha --reporter spec test/"
  },
  "license": "MIT",
  "dependencies": {
    "semver": "7.6.3",
    "ms": "2.1.3"
  },
  "devDependencies": {
    "mocha": "10.7.3"
  }
}
EOF
  cat > "$d/lib/index.js" <<'EOF'
'use strict';
const semver = require('semver');
const ms = require('ms');

// Returns the names whose version does not satisfy its range.
function failing(versions, ranges) {
  return Object.keys(ranges).filter((name) => {
    const v = versions[name];
    return !v || !semver.satisfies(v, ranges[name]);
  });
}

// The highest version of a list that satisfies range, or null.
function best(list, range) {
  return semver.maxSatisfying(list, range);
}

// A human duration for a number of milliseconds.
function took(n) {
  return ms(n, { long: true });
}

module.exports = { failing, best, took };
EOF
  cat > "$d/test/index.test.js" <<'EOF'
'use strict';
const assert = require('node:assert');
const { failing, best, took } = require('../lib');

describe('failing', () => {
  it('lists packages outside their range', () => {
    assert.deepStrictEqual(failing({ a: '1.2.3', b: '2.0.0' }, { a: '^1.0.0', b: '^1.0.0' }), ['b']);
  });
  it('lists missing packages', () => {
    assert.deepStrictEqual(failing({}, { a: '*' }), ['a']);
  });
});

describe('best', () => {
  it('picks the highest match', () => {
    assert.strictEqual(best(['1.0.0', '1.4.2', '2.0.0'], '^1.0.0'), '1.4.2');
  });
  it('gives null without a match', () => {
    assert.strictEqual(best(['1.0.0'], '>=3'), null);
  });
});

describe('took', () => {
  it('reads milliseconds', () => {
    assert.strictEqual(took(90000), '2 minutes');
  });
});
EOF
  printf '/node_modules/\n/.npm/\n/dist/\n' > "$d/.gitignore"
  # The lock file, as a developer commits it: npm resolves it against the registry.
  (cd "$d" && npm install --package-lock-only --no-audit --no-fund --loglevel=error >/dev/null) ||
    die "npm could not resolve the Node.js project's dependencies"
  commit_project nodeapp
}

make_python() {
  local d="$out/projects/pyapp"
  mkdir -p "$d/src/intervals" "$d/tests"
  cat > "$d/pyproject.toml" <<'EOF'
[project]
name = "intervals"
version = "0.5.0"
description = "Merging and intersecting integer intervals"
requires-python = ">=3.9"

[tool.pytest.ini_options]
pythonpath = ["src"]
testpaths = ["tests"]
EOF
  cat > "$d/src/intervals/__init__.py" <<'EOF'
"""Closed integer intervals as (start, end) pairs."""


def merge(spans):
    """Merges overlapping or touching intervals; returns them sorted."""
    out = []
    for start, end in sorted(spans):
        if start > end:
            raise ValueError(f"empty interval ({start}, {end})")
        if out and start <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], end))
        else:
            out.append((start, end))
    return out


def intersect(a, b):
    """The intervals that lie in both lists."""
    a, b = merge(a), merge(b)
    i = j = 0
    out = []
    while i < len(a) and j < len(b):
        lo, hi = max(a[i][0], b[j][0]), min(a[i][1], b[j][1])
        if lo <= hi:
            out.append((lo, hi))
        if a[i][1] < b[j][1]:
            i += 1
        else:
            j += 1
    return out


def total(spans):
    return sum(end - start + 1 for start, end in merge(spans))
EOF
  cat > "$d/src/intervals/__main__.py" <<'EOF'
import sys

from intervals import merge, total


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    spans = [tuple(int(x) for x in arg.split("-", 1)) for arg in argv]
    merged = merge(spans)
    print(" ".join(f"{a}-{b}" for a, b in merged), f"({total(merged)} values)")


if __name__ == "__main__":
    main(sys.argv[1:])
EOF
  cat > "$d/tests/test_intervals.py" <<'EOF'
import pytest

from intervals import intersect, merge, total


@pytest.mark.parametrize(
    "spans, merged",
    [
        ([], []),
        ([(1, 3)], [(1, 3)]),
        ([(5, 8), (1, 3)], [(1, 3), (5, 8)]),
        ([(1, 3), (4, 6)], [(1, 6)]),
        ([(1, 10), (2, 3)], [(1, 10)]),
    ],
)
def test_merge(spans, merged):
    assert merge(spans) == merged


def test_empty_interval_is_refused():
    with pytest.raises(ValueError):
        merge([(3, 1)])


def test_intersect():
    assert intersect([(1, 5), (10, 20)], [(4, 12)]) == [(4, 5), (10, 12)]


def test_total():
    assert total([(1, 3), (2, 6), (10, 10)]) == 7
EOF
  printf '/.venv/\n/dist/\n/reports/\n__pycache__/\n' > "$d/.gitignore"
  commit_project pyapp
}

# ---------------------------------------------------------------------------------------------
# The jobs: the same steps for both executors; the docker image has no network, so npm installs
# from its cache there.

# jobs_for EXECUTOR: the jobs file's content, cold and warm build of each project.
job_json() {
  local id=$1 project=$2 pipeline=$3 steps=$4 caches=$5 artifacts=$6 image=$7
  local sha
  sha=$(git -C "$out/projects/$project" rev-parse HEAD)
  cat <<JSON
{"buildId": "$id", "buildNumber": ${id##*-}, "pipelineId": "$pipeline", "pipelineName": "$project",
 "repoUrl": "file://$out/repos/$project.git", "branch": "main", "commitSha": "$sha", "image": "$image",
 "steps": $steps, "cachePaths": $caches, "artifactPaths": $artifacts}
JSON
}

# shellcheck disable=SC2016
steps_clib='[
  {"name": "configure", "run": ". ci/env.sh && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER_LAUNCHER=ccache"},
  {"name": "build", "run": ". ci/env.sh && ccache --zero-stats >/dev/null && cmake --build build -j 2 && ccache --print-stats | awk '\''$1 ~ /^(direct_cache_hit|preprocessed_cache_hit|cache_miss)$/ {print $1, $2}'\''"},
  {"name": "test", "run": "ctest --test-dir build --output-on-failure --output-junit junit.xml"},
  {"name": "package", "run": "cmake --install build --prefix dist/strkit && tar -C dist -czf dist/strkit-1.2.0.tar.gz strkit"}
]'
caches_clib='[".ccache"]'
artifacts_clib='["dist/*.tar.gz", "build/junit.xml"]'

node_steps() {
  local offline=$1
  cat <<JSON
[
  {"name": "cached tools", "run": "if [ -d node_modules ]; then ls -l node_modules/.bin/mocha; node_modules/.bin/mocha --version || echo 'the restored node_modules/.bin/mocha does not run'; else echo 'no node_modules yet'; fi"},
  {"name": "install", "run": "node --version && npm --version && npm ci $offline --cache .npm --no-audit --no-fund"},
  {"name": "test", "run": "npm test"},
  {"name": "pack", "run": "mkdir -p dist && npm pack --cache .npm --pack-destination dist"}
]
JSON
}
caches_node='["node_modules", ".npm"]'
artifacts_node='["dist/*.tgz"]'

steps_python='[
  {"name": "venv", "run": "test -d .venv || python3 -m venv --system-site-packages .venv; .venv/bin/python -c \"import sys, pytest; print(sys.version.split()[0], pytest.__version__)\" && .venv/bin/pip --version"},
  {"name": "test", "run": ".venv/bin/python -m pytest -q --junitxml=reports/junit.xml"},
  {"name": "zipapp", "run": "mkdir -p dist && .venv/bin/python -m zipapp src -m intervals.__main__:main -o dist/intervals.pyz && .venv/bin/python dist/intervals.pyz 1-3 2-6 10-10"}
]'
caches_python='[".venv"]'
artifacts_python='["dist/*.pyz", "reports/*.xml"]'

# jobs_file EXECUTOR: all six builds of one executor, in order.
jobs_file() {
  local ex=$1 img='' offline=
  [ "$ex" = docker ] && offline=--offline
  local n=0 jobs=() p kind
  for p in clib nodeapp pyapp; do
    for kind in cold warm; do
      n=$((n + 1))
      local steps caches artifacts
      case $p in
        clib) steps=$steps_clib caches=$caches_clib artifacts=$artifacts_clib ;;
        nodeapp) steps=$(node_steps "$offline") caches=$caches_node artifacts=$artifacts_node ;;
        pyapp) steps=$steps_python caches=$caches_python artifacts=$artifacts_python ;;
      esac
      [ "$ex" = shell ] || img=$(image_name "$p")
      jobs+=("$(job_json "$ex-$p-$kind-$n" "$p" "$p-$ex" "$steps" "$caches" "$artifacts" "$img")")
    done
  done
  local IFS=,
  echo "{\"jobs\": [${jobs[*]}]}"
}

# ---------------------------------------------------------------------------------------------
# A seed for the npm cache of the docker executor's builds, whose containers have no network: the
# packages of the lock file, fetched once on the host with npm's own client.

make_npm_seed() {
  local tmp="$out/npm-seed-tree"
  rm -rf "$tmp" "$out/npm-seed"
  mkdir -p "$tmp"
  git -C "$out/projects/nodeapp" archive HEAD | tar -C "$tmp" -xf -
  (cd "$tmp" && npm ci --cache "$out/npm-seed" --no-audit --no-fund --loglevel=error >/dev/null) ||
    die "npm could not fetch the Node.js project's packages"
  rm -rf "$tmp"
}

# ---------------------------------------------------------------------------------------------
# The image: a Debian minbase root with the toolchains, imported into the private engine.

# One image per project, as a pipeline picks an image with its toolchain: a Debian minbase root
# with the project's packages, without documentation, manual pages and translations (the private
# engine's storage driver copies the whole image for every container, so its size is every step's
# cost). debootstrap's own resolver cannot install npm (its dependencies go through virtual
# packages), so that root gets npm from apt-get inside it, from the same mirror. Each root is kept
# as a tarball in ${XDG_CACHE_HOME:-~/.cache}/ferrolux/real-builds, one per recipe.
image_recipe=2
image_base() {
  case $1 in
    clib) echo build-essential cmake ccache git ;;
    nodeapp) echo nodejs ;;
    pyapp) echo python3-venv python3-pytest ;;
  esac
}
image_apt() {
  case $1 in
    nodeapp) echo npm ;;
  esac
}
image_name() { echo "ferrolux-real-$1:latest"; }

image_tarball() {
  local project=$1 suite key
  # shellcheck disable=SC1091
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  key=$(printf '%s|%s|%s|%s\n' "$suite" "$(image_base "$project")" "$(image_apt "$project")" "$image_recipe" |
    sha256sum | cut -c1-16)
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/real-builds/$project-$suite-$key.tar"
}

build_image_tarball() {
  local project=$1 tarball=$2 root="$out/image-root"
  local apt
  apt=$(image_apt "$project")
  rm -rf --one-file-system "$root"
  # shellcheck disable=SC2046
  "$top/packaging/rootfs.sh" "$root" $(image_base "$project")
  if [ -n "$apt" ]; then
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc"
    local rc=0
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive sh -c \
      "apt-get update -qq && apt-get install -y -qq --no-install-recommends $apt >/tmp/apt.log 2>&1 ||
       { tail -n 30 /tmp/apt.log; exit 1; }" >&2 || rc=$?
    umount "$root/proc"
    [ "$rc" -eq 0 ] || die "apt-get in the image's root failed"
    rm -rf "$root/var/cache/apt/archives/"*.deb "$root/var/lib/apt/lists/"* "$root/tmp/apt.log"
    : > "$root/etc/resolv.conf"
  fi
  rm -rf "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/info" "$root/usr/share/locale" \
    "$root/var/cache/apt/"*.bin
  mkdir -p "$(dirname "$tarball")" "$root/workspace"
  tar -C "$root" --numeric-owner -cf "$tarball.tmp" .
  mv "$tarball.tmp" "$tarball"
  rm -rf --one-file-system "$root"
}

# make_image PROJECT: the project's image in the engine, from the cache or built first.
make_image() {
  local project=$1 tarball t0 t1 img apt
  apt=$(image_apt "$project")
  tarball=$(image_tarball "$project")
  img=$(image_name "$project")
  t0=$(date +%s)
  if [ -s "$tarball" ]; then
    say "image root for $project from the cache $tarball"
  else
    say "building the image root for $project ($(image_base "$project") by debootstrap${apt:+, $apt by apt-get})"
    build_image_tarball "$project" "$tarball"
  fi
  docker import "$tarball" "$img" >/dev/null || die "docker import failed"
  t1=$(date +%s)
  image_times+=("$img $((t1 - t0))s $(tar -tf "$tarball" | wc -l) files")
  say "image $img ready in $((t1 - t0))s"
  # How long one container of it takes on this engine, for the table's notes.
  t0=$(date +%s.%N)
  docker run --rm "$img" sh -c 'for t in gcc cmake ccache node npm python3; do
      if command -v $t >/dev/null; then printf "%s %s\n" $t "$($t --version | head -n 1)"; fi; done' >&2
  image_runs+=("$img: $(printf '%.1f' "$(echo "$(date +%s.%N) - $t0" | bc)")s")
}

# ---------------------------------------------------------------------------------------------
# Running the agent against the local control plane.

# The agent's user: nobody when started as root (unless --as-root), with the docker group for the
# engine's socket; otherwise whoever runs the script.
agent_prefix=()
agent_owner=
setup_agent_user() {
  if [ "$(id -u)" -eq 0 ] && [ -z "$as_root" ]; then
    local groups=65534
    if getent group docker >/dev/null; then groups="$groups,$(getent group docker | cut -d: -f3)"; fi
    agent_prefix=(setpriv --reuid=65534 --regid=65534 --groups="$groups" --inh-caps=-all --)
    agent_owner=65534:65534
  fi
}

# Gives the agent's user the folders it owns.
give_to_agent() {
  [ -z "$agent_owner" ] || chown -R "$agent_owner" "$@"
}

# run_executor EX: the six builds of one executor on one control plane and one agent.
run_executor() {
  local ex=$1
  local state="$out/state-$ex"
  mkdir -p "$state/home"
  jobs_file "$ex" > "$out/jobs-$ex.json"
  if [ "$ex" = docker ]; then
    # The Node.js builds install offline: their cache starts with npm's cache from the seed.
    mkdir -p "$state/cache/nodeapp-docker"
    cp -a "$out/npm-seed" "$state/cache/nodeapp-docker/.npm"
  fi
  give_to_agent "$state"

  rm -f "$out/port-$ex"
  "$top/build/bin/ferrolux-devplane" -listen 127.0.0.1:0 -port-file "$out/port-$ex" \
    -jobs "$out/jobs-$ex.json" -artifacts "$out/artifacts" -registration-token real-builds \
    -quit-after-last-job 2>"$out/devplane-$ex.err" |
    perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.3f %s", time, $_' > "$out/plane-$ex.log" &
  plane_pid=$!
  for _ in $(seq 100); do [ -s "$out/port-$ex" ] && break; sleep 0.1; done
  [ -s "$out/port-$ex" ] || die "the local control plane did not start: $(cat "$out/devplane-$ex.err")"
  local port
  port=$(cat "$out/port-$ex")

  # The environment of a service: a plain search path, the state folder's home, nothing else.
  local envs=(HOME="$state/home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8)
  [ "$ex" = docker ] && envs+=(DOCKER_HOST="$DOCKER_HOST")
  say "$ex executor: agent on http://127.0.0.1:$port, state $state"
  env -i "${envs[@]}" "${agent_prefix[@]}" "$top/build/bin/ferrolux-agent" -url "http://127.0.0.1:$port" \
    -registration-token real-builds -state-dir "$state" -executor "$ex" -name "real-$ex" \
    -labels "linux,$ex" 2>"$out/agent-$ex.log" &
  agent_pid=$!

  # The control plane ends after the last build's complete message; a build that hangs ends the
  # wait after an hour.
  local waited=0
  while kill -0 "$plane_pid" 2>/dev/null; do
    if ! kill -0 "$agent_pid" 2>/dev/null; then
      say "the agent ended early; its log:"
      tail -n 20 "$out/agent-$ex.log" >&2
      break
    fi
    sleep 1
    waited=$((waited + 1))
    [ "$waited" -lt 3600 ] || { say "the $ex builds did not end within an hour"; break; }
  done
  kill "$plane_pid" 2>/dev/null || true
  wait "$plane_pid" 2>/dev/null || true
  plane_pid=
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  split_logs "$ex"
}

# Each build's log, from its hand-out to its complete message, in logs/<buildId>.log (with the
# arrival times), and one line in results.tsv: buildId, outcome, wall seconds, step seconds, error.
split_logs() {
  local ex=$1
  mkdir -p "$out/logs"
  perl -e '
    my ($dir, $results) = @ARGV[1, 2];
    open(my $in, "<", $ARGV[0]) or die;
    open(my $res, ">>", $results) or die;
    my ($id, $fh, $t0, $steps);
    sub secs {
      my $d = shift; my $s = 0;
      while ($d =~ /([0-9.]+)(h|ms|m|s|us|µs|ns)/g) {
        my ($v, $u) = ($1, $2);
        $s += $u eq "h" ? $v * 3600 : $u eq "m" ? $v * 60 : $u eq "s" ? $v : $u eq "ms" ? $v / 1e3 : $v / 1e6;
      }
      return $s;
    }
    while (my $l = <$in>) {
      my ($t, $text) = $l =~ /^(\S+) (.*\n?)$/s or next;
      if ($text =~ /^== build (\S+) handed out/) {
        ($id, $t0, $steps) = ($1, $t, 0);
        open($fh, ">", "$dir/$id.log") or die;
        next;
      }
      if (defined $id && $text =~ /^== build \Q$id\E finished: (\S+) ?(.*)$/) {
        printf $res "%s\t%s\t%.1f\t%.1f\t%s\n", $id, $1, $t - $t0, $steps, $2;
        close($fh); undef $id;
        next;
      }
      next unless defined $id;
      next if $text =~ /^== first heartbeat/;
      print $fh "$t $text";
      $steps += secs($1) if $text =~ /^--- Step \d+ done in (\S+) ---/;
    }' "$out/plane-$ex.log" "$out/logs" "$out/results.tsv"
}

# ---------------------------------------------------------------------------------------------
# Checks of each build: its outcome, what its log says, and the artifacts it sent.

# check_build ID PROJECT KIND: prints the failed checks, blank-separated; nothing when all passed.
check_build() {
  local id=$1 project=$2 kind=$3
  local log="$out/logs/$id.log" arts="$out/artifacts/$id" bad=() listing
  [ -f "$log" ] || { echo "no-log"; return; }
  has() { grep -qE -- "$1" "$log"; }
  case $kind in
    warm) case $project in
            clib) has '\[Cache\] Restored \.ccache' || bad+=(no-restore) ;;
            nodeapp) { has '\[Cache\] Restored node_modules' && has '\[Cache\] Restored \.npm'; } || bad+=(no-restore)
                     has 'node_modules/.bin/mocha does not run' && bad+=(restored-bin-broken) ;;
            pyapp) has '\[Cache\] Restored \.venv' || bad+=(no-restore) ;;
          esac ;;
  esac
  case $project in
    clib)
      has '100% tests passed, 0 tests failed out of 5' || bad+=(ctest)
      has "strkit revision $(git -C "$out/projects/clib" rev-parse --short HEAD)" || bad+=(git-revision)
      has '\[Cache\] Saved \.ccache' || bad+=(no-save)
      if [ "$kind" = warm ]; then
        has '^[0-9.]+ cache_miss 0$' || bad+=(ccache-misses)
      fi
      listing=$(tar -tzf "$arts/strkit-1.2.0.tar.gz" 2>/dev/null) || listing=
      grep -q 'lib/libstrkit.a$' <<<"$listing" || bad+=(artifact-tar)
      grep -q '<testsuite' "$arts/junit.xml" 2>/dev/null || bad+=(artifact-junit)
      ;;
    nodeapp)
      has ' 5 passing' || bad+=(mocha)
      { has '\[Cache\] Saved node_modules' && has '\[Cache\] Saved \.npm'; } || bad+=(no-save)
      listing=$(tar -tzf "$arts/version-gate-0.3.1.tgz" 2>/dev/null) || listing=
      grep -q '^package/lib/index.js$' <<<"$listing" || bad+=(artifact-tgz)
      ;;
    pyapp)
      has ' 8 passed' || bad+=(pytest)
      has '1-6 10-10 \(7 values\)' || bad+=(zipapp-run)
      has '\[Cache\] Saved \.venv' || bad+=(no-save)
      [ "$(/usr/bin/python3 "$arts/intervals.pyz" 1-2 4-5 2>/dev/null)" = "1-2 4-5 (4 values)" ] || bad+=(artifact-pyz)
      grep -q 'tests="8"' "$arts/junit.xml" 2>/dev/null || bad+=(artifact-junit)
      ;;
  esac
  echo "${bad[*]}"
}

print_table() {
  local failed=0 id outcome err wall steps ex project kind n checks
  printf '\n%-8s %-7s %-5s %-9s %8s %8s %9s  %s\n' project executor cache outcome wall steps outside checks
  while IFS=$'\t' read -r id outcome wall steps err; do
    IFS=- read -r ex project kind n <<<"$id"
    checks=$(check_build "$id" "$project" "$kind")
    [ "$outcome" = PASSED ] || checks="${checks:+$checks }failed: $err"
    [ -z "$checks" ] || failed=1
    printf '%-8s %-7s %-5s %-9s %7.1fs %7.1fs %8.1fs  %s\n' "$project" "$ex" "$kind" "$outcome" "$wall" "$steps" \
      "$(echo "$wall - $steps" | bc)" "${checks:-ok}"
  done < "$out/results.tsv"
  echo
  echo "wall: from the hand-out to the complete message; steps: the sum of the steps' own times as the log"
  echo "gives them; outside: the rest (checkout, cache restore and save, artifacts, reports, clean-up;"
  echo "with the docker executor and an agent that is not root, the clean-up's container that hands the"
  echo "tree back to the agent's user). The docker executor's cold nodeapp build starts with npm's cache"
  echo "seeded from the host (its containers have no network); its node_modules are cold."
  local i
  for i in "${image_times[@]}"; do echo "image (made or from the cache, and imported in): $i"; done
  for i in "${image_runs[@]}"; do echo "one docker run --rm on the private engine (in every docker step): $i"; done
  echo "logs: $out/logs/<buildId>.log, agent logs: $out/agent-<executor>.log"
  return $failed
}

# ---------------------------------------------------------------------------------------------

plane_pid=
agent_pid=
engine=
image_times=()
image_runs=()
# Whatever a killed run left mounted under the run folder, deepest first.
unmount_under() {
  awk -v d="$1/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
}
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  [ -z "$plane_pid" ] || kill "$plane_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -z "$engine" ] || "$top/tests/docker/dockerd-fixture.sh" stop "$engine" || true
  unmount_under "$out"
}
trap cleanup EXIT

install_host_tools
command -v bc >/dev/null || "$top/scripts/install-deps.sh" bc
build_agent
setup_agent_user

# A run that was killed may have left its engine running.
[ ! -d "$out/engine" ] || "$top/tests/docker/dockerd-fixture.sh" stop "$out/engine" || true
unmount_under "$out"
rm -rf --one-file-system "$out"
mkdir -p "$out/projects" "$out/repos" "$out/artifacts"
say "making the projects"
make_clib
make_node
make_python
# The agent's user clones the repositories: git reads only repositories its user owns.
give_to_agent "$out/repos"
: > "$out/results.tsv"

if [ -n "$run_shell" ]; then
  run_executor shell
fi
if [ -n "$run_docker" ]; then
  make_npm_seed
  engine="$out/engine"
  mkdir -p "$engine"
  "$top/tests/docker/dockerd-fixture.sh" start "$engine"
  # shellcheck disable=SC1091
  source "$engine/env"
  for p in clib nodeapp pyapp; do make_image "$p"; done
  run_executor docker
fi

status=0
print_table || status=1
if [ "$status" -eq 0 ] && [ -z "$keep" ]; then
  trap - EXIT
  cleanup
  rm -rf --one-file-system "$out"
fi
exit $status
