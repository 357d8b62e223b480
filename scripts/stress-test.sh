#!/usr/bin/env bash
# Runs the whole test suite ROUNDS times (default 5) the way scripts/test.sh
# does, with one CPU hog per core running beside it, and reports the failures
# of each round: a test that depends on how fast something happens, or meets
# another test's port, process or file, shows up here.
#
#   scripts/stress-test.sh [ROUNDS]
#
# The hogs (stress-ng) run at normal priority on purpose: CI's loaded machines
# were busy with other jobs of the same priority, and a niced hog gives the
# tests nearly the whole of every core back, so the suite would run as on an
# idle machine. Each round's ctest output is kept in build/stress/round-N.log.
# The hogs and ZooKeeper are stopped at the end, however the script ends.
# Exits 1 when any round had a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-5}
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/stress-test.sh [ROUNDS]   (ROUNDS a whole number of at least 1)" >&2
  exit 2
fi

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

cores=$(nproc)
hog_pid=""
zk=""
stop_all() {
  trap '' INT TERM HUP
  if [ -n "$hog_pid" ]; then
    # stress-ng stops the workers it forked when it is told to stop.
    kill -TERM "$hog_pid" 2>/dev/null || true
    wait "$hog_pid" 2>/dev/null || true
  fi
  if [ -n "$zk" ]; then
    scripts/zk-local.sh stop -p "${zk##*:}" >/dev/null 2>&1 || true
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP

zk=$(scripts/zk-local.sh start -p 0)
export AGENT_TEST_ZK=$zk

stress-ng --cpu "$cores" --cpu-method matrixprod --timeout 0 --quiet </dev/null >/dev/null 2>&1 &
hog_pid=$!
echo "stress: $cores CPU hogs, ZooKeeper at $zk, $rounds rounds of ctest -j $cores"

mkdir -p build/stress
failed_list=build/Testing/Temporary/LastTestsFailed.log
failed_rounds=0
all_failures=()
for round in $(seq 1 "$rounds"); do
  log=build/stress/round-$round.log
  rm -f "$failed_list"
  status=0
  ctest --test-dir build --output-on-failure -j "$cores" --timeout 600 >"$log" 2>&1 || status=$?
  names=()
  if [ -f "$failed_list" ]; then
    # Lines of "<number>:<test name>".
    mapfile -t names < <(cut -d: -f2- "$failed_list")
  fi
  if [ "$status" -ne 0 ] && [ ${#names[@]} -eq 0 ]; then
    names=("(ctest exited with status $status, no failed test named; see $log)")
  fi
  if [ ${#names[@]} -eq 0 ]; then
    echo "round $round/$rounds: 0 failures"
  else
    failed_rounds=$((failed_rounds + 1))
    all_failures+=("${names[@]}")
    echo "round $round/$rounds: ${#names[@]} failures: ${names[*]}"
  fi
done

if [ "$failed_rounds" -eq 0 ]; then
  echo "summary: $rounds rounds, no failure"
  exit 0
fi
echo "summary: $failed_rounds of $rounds rounds failed, ${#all_failures[@]} failures in all:"
printf '%s\n' "${all_failures[@]}" | sort | uniq -c | sort -rn | sed 's/^ */  /'
exit 1
