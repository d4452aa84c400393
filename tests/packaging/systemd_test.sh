#!/usr/bin/env bash
# The Debian package under a real systemd: a throw-away Debian root with systemd, the package
# installed, run as a container on the private Docker engine (DOCKER_HOST) with systemd as PID 1 and
# the host's network, so that the agents reach the local control plane on 127.0.0.1.
#  - The root starts with the package as the first release had it (every instance running as
#    ferrolux; tests/packaging/previous): its instance m1 registers and runs builds; the upgrade to
#    this package, while m1 is in a build, lets the build pass, then moves m1's state to a user of
#    its own, and m1 goes on with its token (no second registration); `systemctl kill -s QUIT`
#    then drains it during a build.
#  - Two instances of the template unit, a1 and a2, run one build each at the same time: each
#    build runs as its instance's own user, and neither reads the other agent's token or the secret
#    file in the other's work folder; the state folders are owner-only.
#  - An instance without its env file does not start (the unit's assertion).
#  - dpkg -i of the package while both run a build drains them: the builds pass, and the agents run
#    again, with new processes. With FERROLUX_DRAIN_TIMEOUT=3s a build that does not end is stopped
#    in order once the bound has passed (reported failed) and its agent runs again.
#  - The docker executor under the template unit: an instance with the docker group (a drop-in)
#    runs a build's steps in a container of the private engine, whose socket the container gets;
#    its state folder is a folder of this machine at the same path inside (a test drop-in: the
#    engine runs outside the container).
#  - dpkg -r drains and stops them; dpkg -P removes /etc/ferrolux-agent with the instances' env
#    files, the drop-ins and the instances' state.
# Prints how long the upgrade took from the builds' end and the units' exposure scores under systemd.
# Needs root. Usage: tests/packaging/systemd_test.sh DEB DEVPLANE-BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$here/lib.sh"

if [ $# -ne 2 ] || [ ! -f "$1" ]; then echo "usage: $0 DEB DEVPLANE-BINARY" >&2; exit 2; fi
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
devplane=$2
[ -n "${DOCKER_HOST:-}" ] || fail "DOCKER_HOST is not set (the private engine)"

work=$(mktemp -d /tmp/fx-systemd-test.XXXXXX)
# d1's state folder, at the same path here and in the container, outside /tmp (systemd mounts its
# own there).
d1=$(mktemp -d /srv/fx-systemd-test-d1.XXXXXX)
name=fx-systemd-test-$$
image=fx-systemd-test:$$
plane_pid=
cleanup() {
  docker rm -f "$name" >/dev/null 2>&1 || true
  docker rmi "$image" >/dev/null 2>&1 || true
  [ -z "$plane_pid" ] || kill "$plane_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" "$d1"
}
trap cleanup EXIT

# The root: what the package needs, systemd as init, git told that the test's repository is safe
# to read for every user.
root=$work/root
# shellcheck disable=SC2046
"$top/packaging/rootfs.sh" "$root" $("$top/packaging/rootfs.sh" --packages-for "$deb") systemd systemd-sysv dbus
cp "$deb" "$root/srv/agent.deb"
# The first release: this package with that release's template unit and postinst.
dpkg-deb -R "$deb" "$work/previous"
cp "$here/previous/ferrolux-agent@.service" "$work/previous/lib/systemd/system/ferrolux-agent@.service"
install -m 0755 "$here/previous/postinst" "$work/previous/DEBIAN/postinst"
dpkg-deb -b "$work/previous" "$root/srv/previous.deb" >/dev/null
rm -rf "$work/previous"
chroot "$root" dpkg -i /srv/previous.deb >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
git init -q --bare -b main "$root/srv/repo.git"
git init -q -b main "$work/src"
echo "systemd test" >"$work/src/README"
git -C "$work/src" add README
git -C "$work/src" -c user.name=test -c user.email=test@localhost commit -qm "one commit"
git -C "$work/src" push -q "$root/srv/repo.git" main
sha=$(git -C "$work/src" rev-parse HEAD)
chmod -R a+rX "$root/srv/repo.git"
printf '[safe]\n\tdirectory = /srv/repo.git\n' >"$root/etc/gitconfig"
# The docker client of this machine (Debian's) and the docker group of the engine's socket.
sock=${DOCKER_HOST#unix://}
sock_gid=$(stat -c %g "$sock")
[ "$sock_gid" -ne 0 ] || fail "the engine's socket $sock belongs to group root, not to a docker group"
install -m 0755 "$(command -v /usr/bin/docker || command -v docker)" "$root/usr/bin/docker"
chroot "$root" groupadd --gid "$sock_gid" docker || fail "gid $sock_gid is taken in the root"
# A drop-in, as `systemctl edit` makes one; purge must remove it.
mkdir -p "$root/etc/systemd/system/ferrolux-agent@.service.d"
printf '[Service]\nEnvironment=FERROLUX_AGENT_LABELS=linux,systemd\n' >"$root/etc/systemd/system/ferrolux-agent@.service.d/labels.conf"
tar -C "$root" --numeric-owner -cf "$work/root.tar" .
rm -rf "$root"
docker import --change 'ENTRYPOINT ["/sbin/init"]' \
  "$work/root.tar" "$image" >/dev/null || fail "docker import failed"
rm "$work/root.tar"

# Jobs, each waiting at a gate file under /run until the test opens it:
#   iso-1, iso-2      write a secret into their work folder, wait, then try to read both agents'
#                     tokens and secrets
#   drain-1, drain-2  wait, then end; the upgrade drains them
#   stuck-1           never ends on its own
gate() { printf 'while [ ! -e /run/fx-gate/%s ]; do sleep 0.1; done' "$1"; }
reads='for a in a1 a2; do for f in /var/lib/private/ferrolux-agent/$a/agent.token /var/lib/ferrolux-agent/$a/agent.token /var/lib/private/ferrolux-agent/$a/work/iso-1/src/secret.txt /var/lib/private/ferrolux-agent/$a/work/iso-2/src/secret.txt; do if cat $f >/dev/null 2>&1; then echo \"$B read $f\"; fi; done; done'
job() {
  local id=$1 n=$2 run=$3
  printf '{"buildId": "%s", "buildNumber": %d, "pipelineId": "sd", "pipelineName": "sd", "repoUrl": "file:///srv/repo.git", "branch": "main", "commitSha": "%s", "steps": [{"name": "run", "run": "%s"}]}' \
    "$id" "$n" "$sha" "$run"
}
{
  echo '{"jobs": ['
  job mig-1 10 "echo \\\"mig-1 as \$(id -u)\\\""
  echo ','
  job mig-2 11 "echo \\\"mig-2 waiting as \$(id -u)\\\"; $(gate mig); echo mig-2 done"
  echo ','
  job mig-3 12 "echo \\\"mig-3 waiting as \$(id -u)\\\"; $(gate mig3); echo mig-3 done"
  echo ','
  for n in 1 2; do
    job "iso-$n" "$n" "B=iso-$n; echo secret-of-iso-$n > secret.txt; echo \\\"iso-$n waiting as \$(id -u)\\\"; $(gate iso); ${reads//\$B/iso-$n}; echo iso-$n done"
    echo ','
  done
  for n in 1 2; do
    job "drain-$n" "$((n + 2))" "echo \\\"drain-$n waiting as \$(id -u)\\\"; $(gate drain); echo drain-$n done"
    echo ','
  done
  printf '{"buildId": "dk-1", "buildNumber": 6, "pipelineId": "sd", "pipelineName": "sd", "repoUrl": "file:///srv/repo.git", "branch": "main", "commitSha": "%s", "image": "%s", "steps": [{"name": "in a container", "run": "echo dk-1 waiting; until [ -e release ]; do sleep 0.1; done; mkdir -p out; echo dk-1 ran in \\"$(pwd)\\" as $(id -u) > out/result.txt; cat out/result.txt"}], "artifactPaths": ["out/*.txt"]}' \
    "$sha" "${FERROLUX_TEST_DOCKER_IMAGE:-ferrolux-test-busybox:latest}"
  echo ','
  job stuck-1 5 "echo stuck-1 waiting; $(gate never); echo stuck-1 done"
  echo ']}'
} >"$work/jobs.json"

"$devplane" -listen 127.0.0.1:0 -port-file "$work/port" -jobs "$work/jobs.json" \
  -artifacts "$work/artifacts" -registration-token sd-registration >"$work/plane.out" 2>"$work/plane.err" &
plane_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the local control plane did not start: $(cat "$work/plane.err")"
port=$(cat "$work/port")

# systemd as PID 1 wants all capabilities and a writable cgroup tree. Where this machine's root
# lacks a capability, the container gets all others instead of --privileged (which would fail).
caps=(chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable
  net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio sys_chroot
  sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease
  audit_write audit_control setfcap mac_override mac_admin syslog wake_alarm block_suspend audit_read
  perfmon bpf checkpoint_restore)
bnd=$((16#$(awk '/^CapBnd:/ {print $2}' /proc/self/status)))
drop=()
for i in "${!caps[@]}"; do
  [ $(((bnd >> i) & 1)) -eq 1 ] || drop+=(--cap-drop "${caps[$i]^^}")
done
if [ ${#drop[@]} -eq 0 ]; then
  run_args=(--privileged)
else
  run_args=(--cap-add ALL "${drop[@]}" --security-opt seccomp=unconfined --security-opt apparmor=unconfined)
  # The legacy cgroup tree is mounted read-only in a container that is not privileged.
  if [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ]; then
    run_args+=(--cgroupns host -v /sys/fs/cgroup:/sys/fs/cgroup:rw)
  fi
fi
chmod 0700 "$d1"
docker run -d --name "$name" "${run_args[@]}" --network host --tmpfs /run --tmpfs /run/lock \
  -v "$sock:/srv/docker.sock" -v "$d1:$d1" \
  -e container=docker "$image" >/dev/null || fail "the systemd container did not start"
in_box() { docker exec "$name" "$@"; }
state=
for _ in $(seq 300); do
  state=$(in_box systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.1
done
case "$state" in running | degraded) ;; *) fail "systemd in the container is $state" ;; esac
[ "$(in_box cat /proc/1/comm)" = systemd ] || fail "PID 1 of the container is not systemd"
in_box mkdir -p /run/fx-gate
show() {
  echo "--- control plane" >&2; cat "$work/plane.out" >&2
  for a in m1 a1 a2 d1; do echo "--- journal of $a" >&2; in_box journalctl -q --no-pager -u "ferrolux-agent@$a" >&2 || true; done
}
count_registered() { grep -c "^== agent registered: $1 " "$work/plane.out" || true; }
waitFor() { # PATTERN COUNT what
  for _ in $(seq 1200); do
    [ "$(grep -c -- "$1" "$work/plane.out" || true)" -lt "$2" ] || return 0
    sleep 0.1
  done
  show
  fail "$3"
}
pass "systemd $(in_box systemctl --version | awk 'NR == 1 {print $2}') runs as PID 1 in the container"


for a in m1 a1 a2; do
  in_box sh -c "umask 077; printf 'FERROLUX_URL=http://127.0.0.1:$port\nFERROLUX_REGISTRATION_TOKEN=sd-registration\nFERROLUX_EXECUTOR=shell\n' >/etc/ferrolux-agent/$a.env"
done

score() { in_box systemd-analyze security "$1" 2>&1 | sed -n 's/^→ Overall exposure level for [^:]*: //p'; }
echo "the first release's template unit under systemd: ferrolux-agent@m1.service $(score ferrolux-agent@m1.service)"
# The first release's m1 runs as ferrolux with its state in /var/lib/ferrolux-agent/m1; the upgrade
# comes while it runs mig-2.
in_box systemctl start ferrolux-agent@m1 || { show; fail "the first release's ferrolux-agent@m1 did not start"; }
waitFor '^== build mig-1 finished:' 1 "m1 did not run mig-1"
grep -qx '== build mig-1 finished: PASSED' "$work/plane.out" || { show; fail "mig-1 did not pass"; }
ferrolux_uid=$(in_box id -u ferrolux)
[ "$(sed -n 's/^mig-1 as //p' "$work/plane.out")" = "$ferrolux_uid" ] || fail "the first release's m1 did not run as ferrolux"
in_box test -f /var/lib/ferrolux-agent/m1/agent.token || fail "the first release's m1 has no token in /var/lib/ferrolux-agent/m1"
waitFor '^mig-2 waiting as ' 1 "m1 did not start mig-2"
in_box dpkg -i /srv/agent.deb >"$work/migrate.log" 2>&1 &
migrate=$!
for _ in $(seq 600); do
  in_box journalctl -q --no-pager -u ferrolux-agent@m1 | grep -c 'received SIGQUIT, draining' >/dev/null && break
  sleep 0.1
done
kill -0 "$migrate" 2>/dev/null || { cat "$work/migrate.log" >&2; show; fail "the upgrade did not wait for m1's build"; }
in_box touch /run/fx-gate/mig
code=0
wait "$migrate" || code=$?
[ "$code" -eq 0 ] || { cat "$work/migrate.log" >&2; fail "the upgrade from the first release failed"; }
grep -qx '== build mig-2 finished: PASSED' "$work/plane.out" || { show; fail "mig-2 did not pass across the upgrade"; }
# m1 goes on as a user of its own, on its old state: same token, no second registration.
waitFor '^mig-3 waiting as ' 1 "m1 did not claim again after the upgrade"
m1_uid=$(in_box stat -c %u /var/lib/private/ferrolux-agent/m1)
[ "$(sed -n 's/^mig-3 waiting as //p' "$work/plane.out")" = "$m1_uid" ] && [ "$m1_uid" != "$ferrolux_uid" ] ||
  fail "after the upgrade m1 runs as $(sed -n 's/^mig-3 waiting as //p' "$work/plane.out"), want its own user $m1_uid"
[ "$(in_box stat -c '%a %u' /var/lib/private/ferrolux-agent/m1/agent.token)" = "600 $m1_uid" ] ||
  fail "m1's token was not handed to its new user"
in_box test -L /var/lib/ferrolux-agent/m1 || fail "/var/lib/ferrolux-agent/m1 is not the link to the moved state"
[ "$(count_registered vm-m1)" -eq 1 ] || { show; fail "m1 registered again after the upgrade"; }
# The manual drain: m1 finishes mig-3 and stays stopped.
in_box systemctl kill -s QUIT --kill-whom=main ferrolux-agent@m1
for _ in $(seq 100); do
  [ "$(in_box journalctl -q --no-pager -u ferrolux-agent@m1 | grep -c 'received SIGQUIT, draining')" -lt 2 ] || break
  sleep 0.1
done
in_box touch /run/fx-gate/mig3
waitFor '^== build mig-3 finished:' 1 "mig-3 did not finish"
grep -qx '== build mig-3 finished: PASSED' "$work/plane.out" || { show; fail "mig-3 did not pass across the drain"; }
for _ in $(seq 100); do [ "$(in_box systemctl is-active ferrolux-agent@m1 || true)" = active ] || break; sleep 0.1; done
[ "$(in_box systemctl is-active ferrolux-agent@m1 || true)" != active ] || fail "m1 still runs after its drain"
pass "upgrade from the first release during a build: it passes, m1 moves to a user of its own with its token; systemctl kill -s QUIT drains it"

# An instance without its settings does not start.
if in_box systemctl start ferrolux-agent@nosettings >/dev/null 2>&1; then fail "ferrolux-agent@nosettings started without /etc/ferrolux-agent/nosettings.env"; fi
[ "$(in_box systemctl show -p AssertResult --value ferrolux-agent@nosettings)" = no ] ||
  fail "no failed assertion for the missing env file"
pass "an instance without its env file is refused by its assertion"
in_box systemctl start ferrolux-agent@a1 ferrolux-agent@a2 || { show; fail "systemctl start failed"; }

# Isolation: both builds wait at the gate, so each agent has one.
waitFor '^iso-[12] waiting as ' 2 "the two isolation builds did not both start"
declare -A uid_of
for a in a1 a2; do
  d=/var/lib/private/ferrolux-agent/$a
  got=$(in_box stat -c '%a %u' "$d")
  [ "${got%% *}" = 700 ] || fail "$d has mode ${got%% *}, want 700"
  uid_of[$a]=${got#* }
  [ "$(in_box stat -c '%a %u' "$d/agent.token")" = "600 ${uid_of[$a]}" ] || fail "$d/agent.token is not owner-only"
done
[ "${uid_of[a1]}" != "${uid_of[a2]}" ] || fail "a1 and a2 run as the same user ${uid_of[a1]}"
[ "$(in_box stat -c %a /var/lib/private)" = 700 ] || fail "/var/lib/private is not owner-only"
in_box touch /run/fx-gate/iso
waitFor '^== build iso-[12] finished:' 2 "the isolation builds did not finish"
for n in 1 2; do
  grep -qx "== build iso-$n finished: PASSED" "$work/plane.out" || { show; fail "iso-$n did not pass"; }
  uid=$(sed -n "s/^iso-$n waiting as //p" "$work/plane.out")
  own=
  for a in a1 a2; do [ "${uid_of[$a]}" != "$uid" ] || own=$a; done
  [ -n "$own" ] || fail "iso-$n ran as uid $uid, the user of neither agent"
  read_lines=$(grep "^iso-$n read " "$work/plane.out" || true)
  foreign=$(grep -v " /var/lib/\(private/\)\?ferrolux-agent/$own/" <<<"$read_lines" || true)
  [ -z "$foreign" ] || fail "the build on $own read the other agent's files: $foreign"
  grep -q "^iso-$n read /var/lib/private/ferrolux-agent/$own/work/iso-$n/src/secret.txt$" <<<"$read_lines" ||
    fail "iso-$n could not read its own secret file (the check proves nothing): $read_lines"
done
pass "a1 (uid ${uid_of[a1]}) and a2 (uid ${uid_of[a2]}) run as users of their own; no build read the other's state"
echo "this package's units under systemd: ferrolux-agent.service $(score ferrolux-agent.service), ferrolux-agent@a1.service $(score ferrolux-agent@a1.service)"

# The upgrade drains: both agents are in a build when dpkg -i starts.
waitFor '^drain-[12] waiting as ' 2 "the drain builds did not both start"
# The docker executor, while a1 and a2 wait in their builds: d1 alone has the docker group and
# runs the next build in a container; drained during it, it then stays stopped.
in_box sh -c "umask 077; printf 'FERROLUX_URL=http://127.0.0.1:$port\nFERROLUX_REGISTRATION_TOKEN=sd-registration\nFERROLUX_EXECUTOR=docker\nDOCKER_HOST=unix:///srv/docker.sock\n' >/etc/ferrolux-agent/d1.env"
in_box mkdir -p /etc/systemd/system/ferrolux-agent@d1.service.d
printf '[Service]\nSupplementaryGroups=docker\n' >"$work/docker.conf"
# The test's part: the state folder where the engine sees it too, given to the instance's user.
cat >"$work/test-state.conf" <<CONF
[Service]
Environment=FERROLUX_STATE_DIR=$d1
ReadWritePaths=$d1
ExecStartPre=+/bin/sh -c "chown \$\$(stat -c %%u:%%g /var/lib/private/ferrolux-agent/d1) $d1"
CONF
docker cp "$work/docker.conf" "$name:/etc/systemd/system/ferrolux-agent@d1.service.d/docker.conf"
docker cp "$work/test-state.conf" "$name:/etc/systemd/system/ferrolux-agent@d1.service.d/test-state.conf"
in_box systemctl daemon-reload
in_box systemctl start ferrolux-agent@d1 || { in_box journalctl -q --no-pager -u ferrolux-agent@d1 >&2; fail "ferrolux-agent@d1 did not start"; }
waitFor '^dk-1 waiting$' 1 "dk-1 did not start"
in_box systemctl kill -s QUIT --kill-whom=main ferrolux-agent@d1
for _ in $(seq 100); do
  in_box journalctl -q --no-pager -u ferrolux-agent@d1 | grep -c 'received SIGQUIT, draining' >/dev/null && break
  sleep 0.1
done
touch "$d1/work/dk-1/src/release"
waitFor '^== build dk-1 finished:' 1 "dk-1 did not finish"
grep -qx '== build dk-1 finished: PASSED' "$work/plane.out" || { show; in_box journalctl -q --no-pager -u ferrolux-agent@d1 >&2; fail "dk-1 did not pass"; }
grep -qx "dk-1 ran in /workspace as 0" "$work/plane.out" || { show; fail "dk-1's step did not run in a container"; }
[ -s "$work/artifacts/dk-1/result.txt" ] || fail "no artifact of dk-1"
d1_uid=$(in_box stat -c %u /var/lib/private/ferrolux-agent/d1)
[ "$(stat -c %u "$d1/agent.token")" = "$d1_uid" ] || fail "d1's token does not belong to its user"
[ -z "$(ls -A "$d1/work" 2>/dev/null)" ] || fail "d1's work folder is not empty: $(ls -A "$d1/work")"
for _ in $(seq 100); do [ "$(in_box systemctl is-active ferrolux-agent@d1 || true)" = active ] || break; sleep 0.1; done
[ "$(in_box systemctl is-active ferrolux-agent@d1 || true)" != active ] || fail "d1 still runs after its drain"
pass "the docker executor under the template unit: d1 (uid $d1_uid, group docker) ran dk-1 in a container"
declare -A pid_before
for a in a1 a2; do pid_before[$a]=$(in_box systemctl show -p MainPID --value "ferrolux-agent@$a"); done
# The bound from the package's settings file this time.
in_box sed -i 's/^#FERROLUX_DRAIN_TIMEOUT=.*/FERROLUX_DRAIN_TIMEOUT=5m/' /etc/default/ferrolux-agent
in_box dpkg -i /srv/agent.deb >"$work/upgrade.log" 2>&1 &
upgrade=$!
for _ in $(seq 600); do
  [ "$(in_box journalctl -q --no-pager -u ferrolux-agent@a1 -u ferrolux-agent@a2 2>/dev/null | grep -c 'received SIGQUIT, draining' || true)" -lt 2 ] || break
  kill -0 "$upgrade" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$upgrade" 2>/dev/null || { cat "$work/upgrade.log" >&2; show; fail "dpkg -i ended before the builds did"; }
[ "$(in_box journalctl -q --no-pager -u ferrolux-agent@a1 -u ferrolux-agent@a2 | grep -c 'received SIGQUIT, draining')" -eq 2 ] ||
  { show; fail "the agents did not log the drain"; }
grep -q '^== build drain-[12] finished' "$work/plane.out" && { show; fail "a build ended before its gate opened"; }
opened=$(date +%s.%N)
in_box touch /run/fx-gate/drain
code=0
wait "$upgrade" || code=$?
took=$(secondsSince "$opened")
[ "$code" -eq 0 ] || { cat "$work/upgrade.log" >&2; fail "dpkg -i exited with status $code"; }
grep -q 'draining 2 agent(s): they finish their running builds first (up to 5m' "$work/upgrade.log" ||
  { cat "$work/upgrade.log" >&2; fail "dpkg -i did not drain two agents for up to the settings file's 5m"; }
for n in 1 2; do
  grep -qx "== build drain-$n finished: PASSED" "$work/plane.out" || { show; fail "drain-$n did not pass across the upgrade"; }
done
for a in a1 a2; do
  [ "$(in_box systemctl is-active "ferrolux-agent@$a")" = active ] || fail "ferrolux-agent@$a does not run after the upgrade"
  [ "$(in_box systemctl show -p MainPID --value "ferrolux-agent@$a")" != "${pid_before[$a]}" ] ||
    fail "ferrolux-agent@$a still runs the process of before the upgrade"
done
echo "upgrade with two running builds: dpkg -i ended ${took}s after the builds were let go"
pass "dpkg -i drains both agents: their builds pass, then they run again"

# A build that outlasts the bound is stopped in order once it has passed.
waitFor '^stuck-1 waiting$' 1 "stuck-1 did not start"
code=0
in_box env FERROLUX_DRAIN_TIMEOUT=3s dpkg -i /srv/agent.deb >"$work/upgrade2.log" 2>&1 || code=$?
[ "$code" -eq 0 ] || { cat "$work/upgrade2.log" >&2; fail "dpkg -i with a 3s bound exited with status $code"; }
grep -q 'did not finish its build within 3s: stopping it' "$work/upgrade2.log" ||
  { cat "$work/upgrade2.log" >&2; fail "dpkg -i did not say it stopped the agent of stuck-1"; }
waitFor '^== build stuck-1 finished:' 1 "stuck-1 was not reported"
grep -qx '== build stuck-1 finished: FAILED agent stopped by SIGTERM' "$work/plane.out" || { show; fail "stuck-1 was not stopped in order"; }
for a in a1 a2; do
  [ "$(in_box systemctl is-active "ferrolux-agent@$a")" = active ] || fail "ferrolux-agent@$a does not run after the bounded upgrade"
done
pass "FERROLUX_DRAIN_TIMEOUT=3s: the endless build is stopped in order, the agents run again"


# Removal drains the idle agents and stops them; purge removes settings, drop-ins and state.
in_box dpkg -r ferrolux-agent >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r failed"; }
for a in a1 a2 d1; do
  st=$(in_box systemctl is-active "ferrolux-agent@$a" || true)
  [ "$st" != active ] || fail "ferrolux-agent@$a runs after dpkg -r"
done
in_box test -f /etc/ferrolux-agent/a1.env || fail "dpkg -r removed a1.env"
in_box test -f /var/lib/private/ferrolux-agent/a1/agent.token || fail "dpkg -r removed a1's token"
in_box dpkg -P ferrolux-agent >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg -P failed"; }
for p in /etc/ferrolux-agent /etc/systemd/system/ferrolux-agent@.service.d /etc/systemd/system/ferrolux-agent@d1.service.d /var/lib/private/ferrolux-agent /var/lib/ferrolux-agent /etc/default/ferrolux-agent; do
  if in_box test -e "$p"; then fail "purge left $p"; fi
done
pass "dpkg -r drains and stops the agents; dpkg -P removes their settings, drop-ins and state"
