#!/usr/bin/env bash
# The Kubernetes files (packaging/kubernetes): the base and the example overlay rendered with
# `kubectl kustomize`, and each object checked offline by tests/packaging/kubernetes/check.mjs
# against the Kubernetes schemas of the npm package kubernetes-models, field names included, and
# for the agents' StatefulSet hanging together. No API server runs here. The checker is shown to
# catch a misspelt field and a token given as a plain value.
# Usage: tests/packaging/kubernetes_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

# kubectl with its built-in kustomize: the machine's, else Debian's kubernetes-client.
if ! kubectl kustomize --help >/dev/null 2>&1; then "$top/scripts/install-deps.sh" kubernetes-client; fi
kubectl kustomize --help >/dev/null 2>&1 || fail "no kubectl with kustomize"
command -v npm >/dev/null || "$top/scripts/install-deps.sh" npm

# The checker's packages, once per lock file, in the cache.
lock=$here/kubernetes/package-lock.json
checker="${XDG_CACHE_HOME:-$HOME/.cache}/ferrolux/kubernetes-check/$(sha256sum "$lock" | cut -c1-16)"
if [ ! -d "$checker/node_modules" ]; then
  rm -rf "$checker.tmp"
  mkdir -p "$checker.tmp"
  cp "$here/kubernetes/package.json" "$lock" "$checker.tmp/"
  (cd "$checker.tmp" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || fail "npm ci of the checker failed"
  rm -rf "$checker"
  mv "$checker.tmp" "$checker"
fi
cp "$here/kubernetes/check.mjs" "$checker/check.mjs"
check() { node "$checker/check.mjs" "$@"; }

work=$(mktemp -d /tmp/fx-k8s.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$top/packaging/kubernetes" "$work/k"
printf 'test-registration\n' >"$work/k/example/registration-token"
# The kustomize inside kubectl before 1.21 (Debian 12's is 1.20) takes a base only under bases:.
minor=$(kubectl version --client -o json 2>/dev/null | node -e 'let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => console.log(parseInt(JSON.parse(s).clientVersion.minor, 10)))')
if [ "$minor" -lt 21 ]; then
  sed -i -e '/^  - \.\.\/base$/d' -e 's|^resources:|bases:\n  - ../base\nresources:|' "$work/k/example/kustomization.yaml"
fi
kubectl kustomize "$work/k/base" >"$work/base.yaml" || fail "kubectl kustomize base failed"
kubectl kustomize "$work/k/example" >"$work/example.yaml" || fail "kubectl kustomize example failed"
echo "kubectl $(kubectl version --client 2>/dev/null | head -n 1)"
check --agent "$work/base.yaml" || fail "the base's objects do not pass"
check --agent "$work/example.yaml" || fail "the example overlay's objects do not pass"
pass "packaging/kubernetes: base and example render and pass the schemas"

# The checker itself: a misspelt field, a plain token.
sed 's/^\(  *\)livenessProbe:/\1livenesProbe:/' "$work/example.yaml" >"$work/typo.yaml"
out=$(check --agent "$work/typo.yaml" 2>&1) && fail "the checker passed a misspelt field"
grep -q 'livenesProbe is not a field of the schema' <<<"$out" || fail "the checker missed the misspelt field: $out"
awk '{ print } /^      - env:$/ { print "        - name: FERROLUX_REGISTRATION_TOKEN"; print "          value: plain" }' \
  "$work/example.yaml" >"$work/plain.yaml"
out=$(check --agent "$work/plain.yaml" 2>&1) && fail "the checker passed a plain registration token"
grep -q 'the registration token is given as a plain value' <<<"$out" || fail "the checker missed the plain token: $out"
pass "the checker finds a misspelt field and a plain token"
