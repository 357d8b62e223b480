#!/usr/bin/env bash
# Builds everything with one sanitizer in a build directory of its own and runs
# the whole test suite under it, as scripts/test.sh runs it: one standalone
# ZooKeeper for the suite (AGENT_TEST_ZK), stopped when the suite ends.
#
#   scripts/sanitize.sh address     build-asan   AddressSanitizer and LeakSanitizer
#   scripts/sanitize.sh undefined   build-ubsan  UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread      build-tsan   ThreadSanitizer
#
# The agent and transfer-sink the tests start are the instrumented builds and
# inherit the options below. The first report ends the process that made it,
# with a failing status, so the test fails; every report, of a test program or
# of a program a test started, is also written to a file named after the
# program and its pid, and the run fails and prints them all when there is any.
#
# On a shared machine: nice -n 10 scripts/sanitize.sh thread
set -euo pipefail
sanitizer=${1:-}
case $sanitizer in
  address) dir=build-asan ;;
  undefined) dir=build-ubsan ;;
  thread) dir=build-tsan ;;
  *)
    sed -n '6,8p' "$0" | sed 's/^# *//' >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh
# gcc: its sanitizer runtimes come with the compiler the system libraries are
# built with, and it is the compiler scripts/test.sh builds with.
CC=gcc CXX=g++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZE="$sanitizer" >/dev/null
cmake --build "$dir"

reports=$root/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# log_exe_name: each report file is named <program>.<pid>.
common="halt_on_error=1:print_summary=1:log_path=$reports/report:log_exe_name=1"
case $sanitizer in
  address)
    export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
    ;;
  undefined)
    export UBSAN_OPTIONS="$common:print_stacktrace=1"
    ;;
  thread)
    # gRPC, Abseil, protobuf, httplib and the ZooKeeper client are not
    # instrumented. gRPC hands memory between its threads under absl::Mutex,
    # which waits on futexes of its own, so what it copies, compares or frees
    # through the runtime's interceptors looks unsynchronised: those library
    # calls are left out (ignore_noninstrumented_modules). Their pthread locks
    # still count, and every access of the agent's own code is checked, also
    # on the libraries' threads, except inside a std::call_once body.
    export TSAN_OPTIONS="$common:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan.supp:print_suppressions=0"
    ;;
esac

zk=$(scripts/zk-local.sh start -p 0)
trap 'scripts/zk-local.sh stop -p "${zk##*:}" >/dev/null 2>&1 || true' EXIT
export AGENT_TEST_ZK=$zk
if [ "$sanitizer" = address ]; then
  # The redzones around locals make each frame several times larger: the tests
  # that recurse to the agent's nesting bounds (a normal build needs 2 of the
  # usual 8 MiB there) need a stack that grows to match, on every thread.
  ulimit -s 65536
fi
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 || status=$?

shopt -s nullglob
found=("$reports"/report.*)
if [ ${#found[@]} -gt 0 ]; then
  for file in "${found[@]}"; do
    echo "=== $sanitizer sanitizer report of ${file#"$reports"/report.}" >&2
    cat "$file" >&2
  done
  echo "${#found[@]} $sanitizer sanitizer report(s), kept in $reports" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
