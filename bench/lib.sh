# Shared by the whole-process benchmarks that hand one job to the agent through bench/log_sink.
# The caller sets bin (the build's bin folder) and tmp (its scratch folder), and its exit trap
# kills ${agent:-} and ${sink:-}.
# shellcheck shell=bash disable=SC2154  # bin and tmp are the caller's

# Starts log_sink with the job file $1 (its port in $tmp/port, its report in $tmp/sink.out), then
# the agent against it with the executor $2, a fresh state folder and its log in $tmp/agent.log;
# sets sink and agent to their process ids. The agent is $agent_bin, by default $bin/ferrolux-agent.
start_sink_and_agent() {
  rm -f "$tmp/port"
  "$bin/log_sink" "$tmp/port" "$1" > "$tmp/sink.out" &
  sink=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
  rm -rf "$tmp/state"
  "${agent_bin:-$bin/ferrolux-agent}" -url "http://127.0.0.1:$(cat "$tmp/port")" -registration-token b \
    -state-dir "$tmp/state" -executor "$2" 2>"$tmp/agent.log" &
  agent=$!
}

# Waits for log_sink to end (it ends after the job's complete message).
wait_sink() { wait "$sink"; sink=; }

# Stops the agent.
stop_agent() { kill "$agent"; wait "$agent" 2>/dev/null || true; agent=; }
