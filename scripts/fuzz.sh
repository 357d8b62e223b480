#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# each one for a bounded time (default 60 seconds) on a scratch copy of its
# seed corpus fuzz/corpus/<name>/, so the repository's corpus never grows.
# The inputs that once crashed a target (fuzz/regressions/<name>/) are replayed
# before it fuzzes. Prints executions and coverage per target; fails when any
# target crashes, leaks, hangs or runs out of memory, and then keeps the
# scratch directory it names, with the input that did it; a clean run removes
# it.
#
# Usage: scripts/fuzz.sh [seconds-per-target]
# On a shared machine: nice -n 19 scripts/fuzz.sh
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
root=$(pwd)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_BUILD_FUZZ=ON -DAGENT_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets

scratch=$(mktemp -d "${TMPDIR:-/tmp}/agent-fuzz.XXXXXX")
echo "scratch directory: $scratch"
failed=()
for source in fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  binary=$root/build-fuzz/fuzz/$target
  # A decoder that logs opens the agent's default log under the working
  # directory: the scratch directory of the target, not the repository.
  work=$scratch/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "fuzz/corpus/$name/." "$work/corpus/"
  options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  case $name in
    config | update_body | upload_body | spill_line | relay_heartbeat) options+=(-dict="$root/fuzz/json.dict") ;;
  esac

  status=ok
  regressions=("$root/fuzz/regressions/$name"/*)
  if [ -e "${regressions[0]}" ] &&
    ! (cd "$work" && "$binary" "${regressions[@]}" >"$work/regressions.log" 2>&1); then
    status="FAILED on a kept regression input, see $work/regressions.log"
  elif ! (cd "$work" && "$binary" "${options[@]}" corpus >"$work/fuzz.log" 2>&1); then
    status="FAILED, see $work/fuzz.log and $work/artifacts/"
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" 2>/dev/null | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$work/fuzz.log" 2>/dev/null | tail -n 1 | cut -d' ' -f2)
  printf '%-16s %10s executions  cov %6s  %s\n' "$name" "${executions:--}" "${coverage:--}" "$status"
  [ "$status" = ok ] || failed+=("$name")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "targets that failed: ${failed[*]}; their logs and inputs are under $scratch" >&2
  exit 1
fi
rm -rf "$scratch"
