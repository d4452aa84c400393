#!/usr/bin/env bash
# The Windows agent as a Windows service, under wine: sc create / start / query / stop / delete
# against the Linux local control plane (ferrolux-devplane) on 127.0.0.1. The service registers,
# heartbeats and runs a job whose step is run by the recording powershell stand-in (first on the
# system PATH of a wine prefix of its own); a stop while a second job's step runs reports
# STOP_PENDING then STOPPED, ends the step's process tree, and leaves the agent log in agent.log; a
# pause while a third job runs lets it finish (PAUSE_PENDING, then PAUSED), and a continue claims again.
# A start that fails (a control plane that cannot be reached, an option error) reports STOPPED with
# ERROR_SERVICE_SPECIFIC_ERROR and the exit status as the service's code, and writes its message to
# the Event Log (wine keeps no event log: its ReportEventW writes the event's text to the debug
# output, err:eventlog) and to agent.log; a stop whose orderly part outlasts its bound (a control
# plane that takes requests and never answers) still reports STOPPED, without an error.
# Usage: scripts/windows-service-check.sh <ferrolux-agent.exe>   (after scripts/ci-windows.sh's build)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
exe="$(realpath "$1")"
standins="$(dirname "$exe")/standins"
devplane="$root/build/bin/ferrolux-devplane"

work="$(mktemp -d)"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
plane_pid=""
hung_pid=""
cleanup() {
  [ -n "$plane_pid" ] && kill "$plane_pid" 2>/dev/null || true
  [ -n "$hung_pid" ] && kill "$hung_pid" 2>/dev/null || true
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "windows-service-check: $*" >&2
  for f in "$work/plane.out" "$work"/*state/agent.log "$work/wine-services.log"; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}
win() { winepath -w "$1"; }
# Wine's sc.exe has no pause or continue: the build's service_control.exe sends those controls.
service_control() {
  local out rc=0
  out="$(timeout 60 wine "$(dirname "$exe")/service_control.exe" "$@" </dev/null 2>/dev/null)" || rc=$?
  printf '%s\n' "$out" | tr -d '\r'
  return $rc
}
sc() {
  local out rc=0
  out="$(timeout 60 wine sc "$@" </dev/null 2>/dev/null)" || rc=$?
  printf '%s\n' "$out" | tr -d '\r'
  return $rc
}
# Whether the service's state matches the pattern; the query is read whole before it is matched
# (grep -q ends at its first match, and under pipefail a writer that then met the closed pipe
# would make the match count as a miss).
service_state_is() {
  local out
  out=$(sc query FerroluxAgent) || true
  grep -Eq "$1" <<<"$out"
}

# The stand-ins first on the system PATH that services get; services.exe reads it when wine starts.
mkdir -p "$WINEPREFIX" "$work/bin"
cp "$standins"/*.exe "$work/bin/"
echo 8 >"$work/bin/docker.sleep"
wineserver -p 2>>"$work/wineserver.log"
timeout 300 wine wineboot -i </dev/null >/dev/null 2>&1
timeout 60 wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH \
  /t REG_EXPAND_SZ /d "$(win "$work/bin");%SystemRoot%\\system32;%SystemRoot%" /f </dev/null >/dev/null 2>&1
timeout 30 wineserver -k || true
wineserver -p 2>>"$work/wineserver.log"
# The services wine starts write their debug output where services.exe's goes: the events
# (err:eventlog) land in wine-services.log.
WINEDEBUG=-all,err+eventlog timeout 120 wine wineboot </dev/null >/dev/null 2>>"$work/wine-services.log"

cat >"$work/jobs.json" <<'EOF'
[{"buildId": "svc-1", "buildNumber": 1, "pipelineName": "service", "repoUrl": "https://git.example.test/app.git",
  "branch": "main", "steps": [{"name": "greet", "run": "echo the service ran this step"}]},
 {"buildId": "svc-2", "buildNumber": 2, "pipelineName": "service", "repoUrl": "https://git.example.test/app.git",
  "branch": "main", "steps": [{"name": "long", "run": "docker sleep-through-the-stop"}]},
 {"buildId": "svc-3", "buildNumber": 3, "pipelineName": "service", "repoUrl": "https://git.example.test/app.git",
  "branch": "main", "steps": [{"name": "drained", "run": "docker sleep-through-the-pause"}]}]
EOF
"$devplane" -listen 127.0.0.1:0 -port-file "$work/port" -jobs "$work/jobs.json" -registration-token reg-svc \
  >"$work/plane.out" 2>&1 &
plane_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"

bin_path="$(win "$exe") -url http://127.0.0.1:$port -state-dir $(win "$work/state") -executor shell -registration-token reg-svc"
sc create FerroluxAgent binPath= "$bin_path" start= demand >/dev/null || fail "sc create failed"
# The README's restart on failure (wine's service manager takes it but never acts on it).
sc failure FerroluxAgent reset= 86400 actions= restart/10000/restart/10000/restart/10000 >/dev/null \
  || fail "sc failure failed"
sc start FerroluxAgent >"$work/start.txt" || true
grep -Eq 'STATE +: 4 +RUNNING|START_PENDING' "$work/start.txt" || fail "sc start: $(cat "$work/start.txt")"

wait_for() {  # pattern file seconds
  for _ in $(seq $(($3 * 10))); do grep -q "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
wait_for "== agent registered: " "$work/plane.out" 30 || fail "the service did not register"
wait_for "== first heartbeat" "$work/plane.out" 30 || fail "the service sent no heartbeat"
wait_for "== build svc-1 finished: PASSED" "$work/plane.out" 60 || fail "job svc-1 did not pass"
grep -q "^the service ran this step$" "$work/plane.out" || fail "the step's output is not in the build log"
ls "$work"/bin/calls/powershell-*.json >/dev/null 2>&1 || fail "the powershell stand-in did not run the step"
grep -q '"greet\|echo the service ran this step' "$work"/bin/calls/powershell-0001.json \
  || fail "the powershell stand-in ran something else"
service_state_is 'STATE +: 4 +RUNNING' || fail "the service is not running"

# A stop while the second job's step (a sleeping grandchild) runs.
for _ in $(seq 300); do ls "$work"/bin/calls/docker-*.json >/dev/null 2>&1 && break; sleep 0.1; done
ls "$work"/bin/calls/docker-*.json >/dev/null 2>&1 || fail "job svc-2's step did not start"
sc stop FerroluxAgent >"$work/stop.txt" || true
# sc shows the state when it asks again: STOP_PENDING with the 30 s wait hint while the stop runs,
# or STOPPED when the stop was quicker than sc.
if grep -Eq 'STATE +: 3 +STOP_PENDING' "$work/stop.txt"; then
  grep -Eq 'WAIT_HINT +: 0x7530' "$work/stop.txt" || fail "sc stop, no wait hint: $(cat "$work/stop.txt")"
  echo "windows-service-check: sc stop saw STOP_PENDING with a wait hint of 30 s"
else
  grep -Eq 'STATE +: 1 +STOPPED' "$work/stop.txt" || fail "sc stop: $(cat "$work/stop.txt")"
fi
stopped=""
for _ in $(seq 150); do
  if service_state_is 'STATE +: 1 +STOPPED'; then stopped=1; break; fi
  sleep 0.2
done
[ -n "$stopped" ] || fail "the service did not reach STOPPED"
sleep 9
if ls "$work"/bin/calls/*.woke >/dev/null 2>&1; then fail "the step's process tree outlived the service"; fi

log="$work/state/agent.log"
[ -f "$log" ] || fail "no agent.log in the state directory"
grep -q 'online as' "$log" || fail "agent.log lacks the online banner"
grep -q 'service stop requested' "$log" || fail "agent.log lacks the stop request"
grep -q 'service stopped' "$log" || fail "agent.log lacks the stop"
# The stop is the agent's orderly one: the job under way is reported as stopped.
grep -q 'received SERVICE_CONTROL_STOP, stopping' "$log" || fail "agent.log lacks the orderly stop"
grep -q '^== build svc-2 finished: FAILED' "$work/plane.out" || fail "the stopped job svc-2 was not reported"
grep -q 'agent stopped by SERVICE_CONTROL_STOP' "$work/plane.out" || fail "svc-2 was not reported as stopped"
[ -s "$work/state/agent.token" ] || fail "no agent token saved"

# net start / net stop reach the same service.
timeout 60 wine net start FerroluxAgent </dev/null >/dev/null 2>&1 || fail "net start failed"
for _ in $(seq 100); do service_state_is 'STATE +: 4 +RUNNING' && break; sleep 0.1; done
service_state_is 'STATE +: 4 +RUNNING' || fail "not running after net start"

# A pause while job svc-3's step runs: no more claims, the job finishes and passes, then PAUSED;
# a continue: RUNNING and claiming again.
calls_before=$(ls "$work"/bin/calls/docker-*.json | wc -l)
for _ in $(seq 300); do [ "$(ls "$work"/bin/calls/docker-*.json | wc -l)" -gt "$calls_before" ] && break; sleep 0.1; done
[ "$(ls "$work"/bin/calls/docker-*.json | wc -l)" -gt "$calls_before" ] || fail "job svc-3's step did not start"
service_control pause FerroluxAgent >"$work/pause.txt" || true
grep -Eq 'STATE +: (6 +PAUSE_PENDING|7 +PAUSED)' "$work/pause.txt" || fail "pause: $(cat "$work/pause.txt")"
paused=""
for _ in $(seq 300); do
  if service_state_is 'STATE +: 7 +PAUSED'; then paused=1; break; fi
  sleep 0.2
done
[ -n "$paused" ] || fail "the service did not reach PAUSED: $(cat "$work/pause.txt")"
grep -q '^== build svc-3 finished: PASSED' "$work/plane.out" || fail "the job under way at the pause did not pass"
grep -q 'received SERVICE_CONTROL_PAUSE, draining' "$log" || fail "agent.log lacks the drain"
grep -q 'drain done, paused' "$log" || fail "agent.log lacks the end of the drain"
service_control continue FerroluxAgent >"$work/continue.txt" || true
for _ in $(seq 100); do service_state_is 'STATE +: 4 +RUNNING' && break; sleep 0.1; done
service_state_is 'STATE +: 4 +RUNNING' || fail "not running after sc continue"
grep -q 'received SERVICE_CONTROL_CONTINUE, claiming again' "$log" || fail "agent.log lacks the continue"
echo "windows-service-check: a pause drained the running job (PAUSE_PENDING, PAUSED), a continue resumed"
timeout 60 wine net stop FerroluxAgent </dev/null >/dev/null 2>&1 || true
for _ in $(seq 100); do service_state_is 'STATE +: 1 +STOPPED' && break; sleep 0.1; done
service_state_is 'STATE +: 1 +STOPPED' || fail "not stopped after net stop"
sc delete FerroluxAgent >/dev/null || fail "sc delete failed"
echo "windows-service-check: the service registered, heartbeated, ran a job, stopped with its step's tree, logged to agent.log"

# A start that fails: the service reports STOPPED with ERROR_SERVICE_SPECIFIC_ERROR (1066) and the
# exit status as its own code, the Event Log gets the message, and so does agent.log where the state
# folder is known.
wait_stopped() {  # service seconds
  for _ in $(seq $(($2 * 5))); do
    sc query "$1" >"$work/query.txt" 2>/dev/null || true
    grep -Eq 'STATE +: 1 +STOPPED' "$work/query.txt" && return 0
    sleep 0.2
  done
  return 1
}
failed_start() {  # service status message binPath-options...
  local name=$1 status=$2 message=$3
  shift 3
  sc create "$name" binPath= "$(win "$exe") $*" start= demand >/dev/null || fail "sc create $name failed"
  sc start "$name" >/dev/null || true
  wait_stopped "$name" 60 || fail "$name did not stop: $(cat "$work/query.txt")"
  grep -Eq 'WIN32_EXIT_CODE +: 1066 +\(0x42a\)' "$work/query.txt" \
    || fail "$name: not stopped with a service-specific error: $(cat "$work/query.txt")"
  grep -Eq "SERVICE_EXIT_CODE +: $status +" "$work/query.txt" \
    || fail "$name: service-specific code is not $status: $(cat "$work/query.txt")"
  wait_for "err:eventlog:ReportEventW L\"$message" "$work/wine-services.log" 10 || fail "$name: no event \"$message\""
  sc delete "$name" >/dev/null || fail "sc delete $name failed"
}
# The control plane cannot be reached at the first start (port 1 refuses every connection).
failed_start FerroluxUnreachable 1 "register: " -url http://127.0.0.1:1 -state-dir "$(win "$work/unreachable-state")" \
  -executor shell -registration-token reg-svc
grep -q 'register: ' "$work/unreachable-state/agent.log" || fail "agent.log lacks the register failure"
# An option error, with a state folder that exists.
mkdir -p "$work/options-state"
failed_start FerroluxOptions 2 "invalid value" -state-dir "$(win "$work/options-state")" -step-timeout forever
grep -q 'invalid value "forever" for flag -step-timeout' "$work/options-state/agent.log" \
  || fail "agent.log lacks the option error: $(cat "$work/options-state/agent.log" 2>/dev/null)"
echo "windows-service-check: failed starts report STOPPED with a service-specific code, the Event Log and agent.log"

# A control plane that takes connections and never answers: the orderly stop cannot finish the
# claim under way within its bound, and the service still reports STOPPED, without an error.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept(); held.append(c)
' "$work/hung-port" &
hung_pid=$!
for _ in $(seq 50); do [ -s "$work/hung-port" ] && break; sleep 0.1; done
mkdir -p "$work/hung-state"
printf 'agent-token' >"$work/hung-state/agent.token"
sc create FerroluxHung binPath= "$(win "$exe") -url http://127.0.0.1:$(cat "$work/hung-port") -state-dir $(win "$work/hung-state") -executor shell" \
  start= demand >/dev/null || fail "sc create FerroluxHung failed"
sc start FerroluxHung >/dev/null || true
wait_for "online as" "$work/hung-state/agent.log" 30 || fail "FerroluxHung did not come online"
sleep 1
sc stop FerroluxHung >/dev/null || true
wait_stopped FerroluxHung 30 || fail "FerroluxHung did not stop: $(cat "$work/query.txt")"
grep -Eq 'WIN32_EXIT_CODE +: 0 +\(0x0\)' "$work/query.txt" || fail "FerroluxHung stopped with an error: $(cat "$work/query.txt")"
grep -q 'received SERVICE_CONTROL_STOP, stopping' "$work/hung-state/agent.log" || fail "FerroluxHung: no orderly stop"
if grep -q 'stop not done within' "$work/hung-state/agent.log"; then
  echo "windows-service-check: a stop past its bound (a control plane that does not answer) reported STOPPED"
else
  echo "windows-service-check: a stop with a control plane that does not answer reported STOPPED within its bound"
fi
sc delete FerroluxHung >/dev/null || fail "sc delete FerroluxHung failed"
