#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on a
# local stack: a standalone ZooKeeper on 127.0.0.1:2181 and a transfer-sink
# registered as both transfer and heartbeat server. Works in run/: the agent's
# log and spill files, the sink's record (run/sink.jsonl) and the ZooKeeper
# data stay there. Ctrl-C stops the agent, then the stack.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
config="$root/etc/cfg.example.json"

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target agent transfer-sink
mkdir -p run

zk_port=2181
sink_pid=""
cleanup() {
  trap '' INT TERM  # a second Ctrl-C must not cut the stack's shutdown short
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null || true
  "$root/scripts/zk-local.sh" stop -p "$zk_port" >/dev/null 2>&1 || true
}
trap cleanup EXIT

zk=$(scripts/zk-local.sh start -p "$zk_port" -d "$root/run/zk")
echo "zookeeper serving on $zk"

transfer_ns=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["transfer"]["ns"])' "$config")
heartbeat_ns=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["heartbeat"]["ns"])' "$config")
build/tools/transfer-sink --port 0 --record run/sink.jsonl --zk "$zk" \
  --register "$transfer_ns" --register "$heartbeat_ns" &
sink_pid=$!
sleep 1

cd run
"$root/build/agent" -c "$config" &
agent_pid=$!
trap 'kill -TERM "$agent_pid" 2>/dev/null || true' INT TERM
wait "$agent_pid" || true
wait "$agent_pid" 2>/dev/null || true
