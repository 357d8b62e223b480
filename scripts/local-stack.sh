#!/usr/bin/env bash
# Runs the agent on a local stack built beforehand, in the foreground: a
# standalone ZooKeeper, a transfer-sink registered there as the transfer and
# heartbeat server, and the agent with etc/cfg.local.json. Prints where the
# values arrive and which URLs to open, then one line per batch the sink
# accepts. Ctrl-C (or SIGTERM) stops the agent first, so that it spills what is
# still queued, then the sink and ZooKeeper.
#
# Settings from the environment (defaults in brackets):
#   AGENT_BIN           the agent executable [build/agent]
#   TRANSFER_SINK_BIN   the sink executable [build/tools/transfer-sink]
#   AGENT_CONFIG        the configuration to start from [etc/cfg.local.json]
#   AGENT_RUN_DIR       the working directory of the stack [run]
#   AGENT_ZK_PORT       ZooKeeper's port on 127.0.0.1 [2181; 0: any free port]
#   AGENT_HTTP_PORT     the agent's HTTP API port [1988; 0: any free port, which
#                       the agent names on its start-up line; "plugin"."wget",
#                       which points at the API, is then left empty]
#   AGENT_SINK_PORT     the sink's port [0: any free port]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

agent_bin=${AGENT_BIN:-$root/build/agent}
sink_bin=${TRANSFER_SINK_BIN:-$root/build/tools/transfer-sink}
config=${AGENT_CONFIG:-$root/etc/cfg.local.json}
run_dir=${AGENT_RUN_DIR:-$root/run}
zk_port=${AGENT_ZK_PORT:-2181}
http_port=${AGENT_HTTP_PORT:-1988}
sink_port=${AGENT_SINK_PORT:-0}

for program in "$agent_bin" "$sink_bin"; do
  if [ ! -x "$program" ]; then
    echo "local-stack: $program is not built (scripts/run.sh builds it)" >&2
    exit 1
  fi
done
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)

# The value of "ns" in the section $1 of the configuration, which is laid out
# as etc/cfg.local.json is: one key a line.
service_node() {
  awk -v section="\"$1\":" '
    $1 == section { inside = 1 }
    inside && $1 == "\"ns\":" { gsub(/[",]/, "", $2); print $2; exit }' "$config"
}
transfer_ns=$(service_node transfer)
heartbeat_ns=$(service_node heartbeat)
if [ -z "$transfer_ns" ] || [ -z "$heartbeat_ns" ]; then
  echo "local-stack: no \"transfer\".\"ns\" or \"heartbeat\".\"ns\" in $config" >&2
  exit 1
fi

agent_pid=""
tee_pid=""
sink_pid=""
zk_started=0
# Stops what was started, agent first: it spills what is still queued while
# the sink can still take its last batch. Runs once, on the first stop signal
# or at any exit.
stop_stack() {
  trap '' INT TERM HUP  # a second Ctrl-C must not cut the shutdown short
  if [ -n "$agent_pid" ]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$tee_pid" ]; then
    # The agent's last lines are out once the copy has ended.
    wait "$tee_pid" 2>/dev/null || true
  fi
  if [ -n "$sink_pid" ]; then
    kill -TERM "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  if [ "$zk_started" = 1 ]; then
    # By its data directory: with port 0 the port may not be known yet.
    "$root/scripts/zk-local.sh" stop -d "$run_dir/zk" >/dev/null 2>&1 || true
  fi
  echo "local stack stopped"
}
trap stop_stack EXIT
trap 'exit 0' INT TERM HUP

# Every child runs in a session of its own: a Ctrl-C on the terminal reaches
# only this script, which then stops them in order.
# Marked before the start: a Ctrl-C while it starts must still stop it.
zk_started=1
zk=$("$root/scripts/zk-local.sh" start -p "$zk_port" -d "$run_dir/zk")

setsid "$sink_bin" --port "$sink_port" --record "$run_dir/sink.jsonl" --summary \
  --zk "$zk" --register "$transfer_ns" --register "$heartbeat_ns" \
  </dev/null 2>"$run_dir/sink.log" &
sink_pid=$!
sink_addr=""
for _ in $(seq 1 150); do
  if grep -q "registered $heartbeat_ns" "$run_dir/sink.log" 2>/dev/null; then
    sink_addr=$(sed -n 's/^transfer-sink listening on //p' "$run_dir/sink.log")
    break
  fi
  if ! kill -0 "$sink_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$sink_addr" ]; then
  echo "local-stack: transfer-sink did not come up:" >&2
  cat "$run_dir/sink.log" >&2
  exit 1
fi

# The configuration with the stack's ports, beside everything else of the run.
# With port 0 the URL "wget" fetches is not known before the start: it is
# emptied rather than left pointing at whatever serves the configured port.
if [ "$http_port" = 0 ]; then
  wget_edit='s#"wget": *"[^"]*"#"wget": ""#'
else
  wget_edit="s#\"wget\": *\"http://127.0.0.1:[0-9]*/#\"wget\": \"http://127.0.0.1:$http_port/#"
fi
sed -e "s/\"zk\": *\"[^\"]*\"/\"zk\": \"$zk\"/" \
  -e "s/\"listen_port\": *[0-9]*/\"listen_port\": $http_port/" \
  -e "$wget_edit" \
  "$config" >"$run_dir/cfg.json"

cat <<EOF
zookeeper   $zk, data in $run_dir/zk
sink        $sink_addr, registered under $transfer_ns and $heartbeat_ns
            every request it receives is recorded in $run_dir/sink.jsonl
agent       $run_dir/cfg.json ($config with the stack's ports)
            works in $run_dir: log files in log/, spill files in data/
EOF

cd "$run_dir"
# The agent's standard error goes to the terminal and to agent.err, where its
# start-up line names the API's port. The copying tee ignores Ctrl-C: it must
# outlive the agent, whose last lines come after the signal.
: >"$run_dir/agent.err"
exec {agent_err}> >(trap '' INT TERM HUP; exec tee -a "$run_dir/agent.err" >&2)
tee_pid=$!
setsid "$agent_bin" -c "$run_dir/cfg.json" </dev/null 2>&"$agent_err" &
agent_pid=$!
exec {agent_err}>&-

if [ "$http_port" = 0 ]; then
  for _ in $(seq 1 600); do
    http_port=$(sed -n 's/.*\[INFO\]\[http\]\[StartHttp\] http listening \[[^]]*:\([0-9]*\)\].*/\1/p' \
      "$run_dir/agent.err" | head -1)
    [ -n "$http_port" ] && break
    if ! kill -0 "$agent_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$http_port" ]; then
    echo "local-stack: the agent did not tell its HTTP port:" >&2
    cat "$run_dir/agent.err" >&2
    exit 1
  fi
fi
api="http://127.0.0.1:$http_port"
cat <<EOF
open        $api/api/stats
            $api/api/metrics
            $api/status
Ctrl-C stops the agent (it spills what is still queued), then the sink and ZooKeeper.
Batches arriving at the sink:
EOF
# Waits for the agent; a stop signal interrupts the wait and runs the traps.
# An agent that ends on its own ends the run with its status.
status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo "local-stack: the agent ended with status $status" >&2
exit "$status"
