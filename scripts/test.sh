#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# One standalone ZooKeeper on a free loopback port serves every test that needs
# one (AGENT_TEST_ZK); it is stopped when the suite ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

zk=$(scripts/zk-local.sh start -p 0)
trap 'scripts/zk-local.sh stop -p "${zk##*:}" >/dev/null 2>&1 || true' EXIT
export AGENT_TEST_ZK=$zk
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
