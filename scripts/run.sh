#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground with the
# example configuration, working in run/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target agent
mkdir -p run
cd run
exec "$root/build/agent" -c "$root/etc/cfg.example.json"
