#!/usr/bin/env bash
# The Debian package in a throw-away root (packaging/rootfs.sh): dpkg -i makes the ferrolux user and
# the state folder, the files have their modes, the program runs (as root and as ferrolux), both
# units pass `systemd-analyze verify` as installed (their exposure scores are printed), a second
# install keeps everything, remove keeps the user and the state folder with the agent token, purge
# removes them, the settings of every instance and the drop-ins made for the units.
# Needs root. Usage: tests/packaging/package_test.sh DEB
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

if [ $# -ne 1 ] || [ ! -f "$1" ]; then echo "usage: $0 DEB" >&2; exit 2; fi
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

work=$(mktemp -d /tmp/fx-pkg-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
# shellcheck disable=SC2046
"$top/packaging/rootfs.sh" "$root" $("$top/packaging/rootfs.sh" --packages-for "$deb")
in_root() { chroot "$root" "$@"; }

cp "$deb" "$root/tmp/agent.deb"
in_root dpkg -i /tmp/agent.deb >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
# Nothing the scripts print is a warning.
if grep -qi 'warning' "$work/install.log"; then cat "$work/install.log" >&2; fail "dpkg -i printed a warning"; fi
pass "dpkg -i"

# The user: a system account whose home is the state folder, no login shell.
entry=$(in_root getent passwd ferrolux) || fail "no user ferrolux after install"
IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
[ "$home" = /var/lib/ferrolux-agent ] || fail "home of ferrolux is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "shell of ferrolux is $shell"
[ "$uid" -lt 1000 ] || fail "ferrolux is not a system user (uid $uid)"
[ "$(in_root getent group ferrolux | cut -d: -f3)" = "$gid" ] || fail "ferrolux's group is not ferrolux"
pass "user ferrolux (uid $uid), home /var/lib/ferrolux-agent"

# Modes and owners, as the package and the maintainer scripts leave them.
expectMode() {
  local path=$1 want=$2 got
  got=$(in_root stat -c '%a %U:%G' "$path") || fail "$path is missing"
  [ "$got" = "$want" ] || fail "$path is $got, want $want"
}
expectMode /usr/bin/ferrolux-agent "755 root:root"
expectMode /etc/ferrolux-agent "755 root:root"
expectMode /etc/ferrolux-agent/agent.env "600 root:root"
expectMode /var/lib/ferrolux-agent "700 ferrolux:ferrolux"
expectMode /etc/default/ferrolux-agent "644 root:root"
expectMode /usr/lib/ferrolux-agent/drain-agents "755 root:root"
expectMode /lib/systemd/system/ferrolux-agent.service "644 root:root"
expectMode /lib/systemd/system/ferrolux-agent@.service "644 root:root"
expectMode /usr/share/man/man1/ferrolux-agent.1.gz "644 root:root"
expectMode /usr/share/doc/ferrolux-agent/copyright "644 root:root"
pass "file modes"

# The settings file: every line a comment, the three settings a user sets first among them.
env_file=$root/etc/ferrolux-agent/agent.env
if grep -qv '^#' "$env_file"; then fail "agent.env has a line that is not a comment"; fi
for name in FERROLUX_URL FERROLUX_REGISTRATION_TOKEN FERROLUX_EXECUTOR; do
  grep -q "^#$name=" "$env_file" || fail "agent.env has no commented $name line"
done
for f in /etc/ferrolux-agent/agent.env /etc/default/ferrolux-agent; do
  grep -qx "$f" "$root/var/lib/dpkg/info/ferrolux-agent.conffiles" || fail "$f is not a conffile"
done
pass "agent.env"

# The program, as root and as the service's user.
in_root /usr/bin/ferrolux-agent -h >"$work/help" 2>&1 || fail "ferrolux-agent -h failed"
grep -q '^Usage of /usr/bin/ferrolux-agent:' "$work/help" || fail "no usage listing: $(cat "$work/help")"
chroot --userspec=ferrolux:ferrolux "$root" /usr/bin/ferrolux-agent -h >/dev/null 2>&1 ||
  fail "ferrolux-agent -h failed as ferrolux"
in_root gzip -t /usr/share/man/man1/ferrolux-agent.1.gz || fail "the manual page is not gzip"
zcat "$root/usr/share/man/man1/ferrolux-agent.1.gz" | grep -c 'FERROLUX_REGISTRATION_TOKEN' >/dev/null ||
  fail "the manual page lacks the environment variables"
pass "ferrolux-agent -h"

# The units as installed. No systemd runs here and the root has none: the host's systemd-analyze
# reads the root, and the host's own units (sysinit.target, ...) stand in for the root's. The
# manual page that Documentation= names must be found. Any output is a finding (an unknown key is
# only a warning for systemd-analyze).
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
for unit in ferrolux-agent.service ferrolux-agent@one.service; do
  out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$unit" 2>&1) ||
    fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
done
pass "systemd-analyze verify ferrolux-agent.service ferrolux-agent@one.service"
for unit in ferrolux-agent.service ferrolux-agent@one.service; do
  echo "$unit: $(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1 | sed -n 's/^→ Overall exposure level for [^:]*: //p')"
done

# What the agent leaves in its state folder: the token, and an instance's folder.
chroot --userspec=ferrolux:ferrolux "$root" sh -c \
  'umask 077; echo token-1 > /var/lib/ferrolux-agent/agent.token; mkdir -p /var/lib/ferrolux-agent/one/cache'
echo "FERROLUX_URL=https://ci.example.com" >"$root/etc/ferrolux-agent/agent.env.edited"
cat "$root/etc/ferrolux-agent/agent.env.edited" >>"$env_file"
rm "$root/etc/ferrolux-agent/agent.env.edited"

# A second install (the same version again) keeps the user, the state and the edited settings.
in_root dpkg -i /tmp/agent.deb >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log" >&2; fail "second dpkg -i failed"; }
[ "$(in_root id -u ferrolux)" = "$uid" ] || fail "the second install changed ferrolux's uid"
grep -qx 'FERROLUX_URL=https://ci.example.com' "$env_file" || fail "the second install lost the edited agent.env"
[ "$(cat "$root/var/lib/ferrolux-agent/agent.token")" = token-1 ] || fail "the second install lost the token"
pass "second install keeps user, state and settings"

# Remove: the program goes, the user, the state folder with the token and the settings stay.
in_root dpkg -r ferrolux-agent >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r failed"; }
[ ! -e "$root/usr/bin/ferrolux-agent" ] || fail "/usr/bin/ferrolux-agent is left after remove"
[ ! -e "$root/lib/systemd/system/ferrolux-agent.service" ] || fail "the unit is left after remove"
in_root getent passwd ferrolux >/dev/null || fail "remove deleted the user"
[ "$(cat "$root/var/lib/ferrolux-agent/agent.token" 2>/dev/null)" = token-1 ] || fail "remove deleted the token"
[ -d "$root/var/lib/ferrolux-agent/one/cache" ] || fail "remove deleted an instance's state"
[ -f "$env_file" ] || fail "remove deleted agent.env"
pass "remove keeps user, state and settings"

# Purge: the user, its group, the state folders and the settings go, an instance's env file (it
# holds a token), its state and the drop-ins and copies that `systemctl edit` makes included.
in_root sh -c 'umask 077; echo FERROLUX_REGISTRATION_TOKEN=secret > /etc/ferrolux-agent/one.env'
mkdir -p "$root/etc/systemd/system/ferrolux-agent@.service.d" "$root/etc/systemd/system/ferrolux-agent@one.service.d" \
  "$root/var/lib/private/ferrolux-agent/one" "$root/etc/systemd/system/multi-user.target.wants"
echo '[Service]' >"$root/etc/systemd/system/ferrolux-agent@.service.d/override.conf"
echo '[Service]' >"$root/etc/systemd/system/ferrolux-agent@one.service.d/override.conf"
printf "[Unit]\nDescription=an edited copy\n" >"$root/etc/systemd/system/ferrolux-agent.service"
ln -s /lib/systemd/system/ferrolux-agent@.service "$root/etc/systemd/system/multi-user.target.wants/ferrolux-agent@one.service"
echo token-one >"$root/var/lib/private/ferrolux-agent/one/agent.token"
in_root dpkg -P ferrolux-agent >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg -P failed"; }
if in_root getent passwd ferrolux >/dev/null; then fail "purge left the user"; fi
if in_root getent group ferrolux >/dev/null; then fail "purge left the group"; fi
[ ! -e "$root/var/lib/ferrolux-agent" ] || fail "purge left /var/lib/ferrolux-agent"
for p in /etc/ferrolux-agent /etc/default/ferrolux-agent /var/lib/private/ferrolux-agent \
  /etc/systemd/system/ferrolux-agent@.service.d /etc/systemd/system/ferrolux-agent@one.service.d \
  /etc/systemd/system/ferrolux-agent.service /etc/systemd/system/multi-user.target.wants/ferrolux-agent@one.service; do
  if [ -e "$root$p" ] || [ -L "$root$p" ]; then fail "purge left $p"; fi
done
if in_root dpkg-query -W ferrolux-agent >/dev/null 2>&1; then fail "dpkg still knows ferrolux-agent after purge"; fi
pass "purge removes user, group, state, the instances' settings and the units' drop-ins"
