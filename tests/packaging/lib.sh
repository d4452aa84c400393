# Shared by the packaging tests (sourced).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

pass() {
  echo "ok: $*"
}

# The packages of the throw-away root for a .deb: the first alternative of each of its Depends,
# plus what the container image carries besides (ca-certificates, tini). The test of the package
# and the image share one root, so one cached debootstrap serves both.
rootPackages() {
  local deb=$1
  {
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g'
    echo ca-certificates
    echo tini
  } | sed '/^$/d' | sort -u
}
