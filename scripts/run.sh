#!/usr/bin/env bash
# Installs what is missing, builds the agent and transfer-sink, and runs the
# agent in the foreground on a local stack (scripts/local-stack.sh): a
# standalone ZooKeeper on 127.0.0.1:2181, a transfer-sink registered there as
# transfer and heartbeat server, and the agent with etc/cfg.local.json, all
# working in run/. Ctrl-C stops the agent, then the stack.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target agent transfer-sink
exec scripts/local-stack.sh
