#!/usr/bin/env python3
"""Where the agent's own CPU time and wake-ups go, thread by thread.

Runs the agent with the example configuration's intervals (as bench/overhead.py
does, delivering to a local transfer-sink found through a local ZooKeeper) and,
after a warm-up, prints for every thread name the CPU time as % of one core and
the voluntary wake-ups per second over the window, from
/proc/PID/task/*/stat and /proc/PID/task/*/status. Threads that share a name
are summed; threads that ended during the window are missing (their cost is
still in the process total printed last).

    bench/thread_cost.py [--minutes 3] [--build build] [--profile FILE] [--where]

--profile runs the agent under gperftools' CPU profiler (libprofiler.so,
1000 samples a second) over the measuring window, switched on and off with
SIGUSR2, and leaves the profile in FILE.0 for google-pprof (the agent's child
commands inherit the profiler and leave FILE_PID files of their own).
"""

import argparse
import collections
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from harness import CLK_TCK, LocalZooKeeper, Reading, built, cost_between, free_port, stop_all
from overhead import WARM_UP_SECONDS, agent_config

PROFILER = "/usr/lib/x86_64-linux-gnu/libprofiler.so"


def threads(pid):
    """{tid: (name, CPU ticks, voluntary switches)} of the live threads."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
        except (OSError, StopIteration):
            continue  # ended between the listing and the read
        out[tid] = (name, ticks, switches)
    return out


def where(pid):
    """{tid: the innermost frame of the agent's own code} from one gdb look."""
    out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                         capture_output=True, text=True).stdout
    found, tid = {}, None
    for line in out.splitlines():
        m = re.match(r"Thread \d+ \(.*LWP (\d+)", line)
        if m:
            tid = m.group(1)
            continue
        m = re.match(r"#\d+ +(?:0x\w+ in )?(agent::[\w:~]+|zookeeper_\w+|do_io|do_completion|grpc\w*[\w:]*)", line)
        if tid and m and tid not in found:
            found[tid] = m.group(1)
    return found


def table(before, after, seconds, frames):
    """One row per thread name, or per thread when `frames` names where each waits."""
    rows = collections.defaultdict(lambda: [0, 0.0, 0.0])
    for tid, (name, ticks, switches) in after.items():
        t0, s0 = before.get(tid, (name, 0, 0))[1:]
        row = rows[(name, frames.get(tid, "")) if frames else name]
        row[0] += 1
        row[1] += (ticks - t0) / CLK_TCK / seconds * 100
        row[2] += (switches - s0) / seconds
    lines = [f"{'thread':<16} {'count':>5} {'CPU %':>8} {'wakeups/s':>9}"]
    for key, (count, cpu, wakeups) in sorted(rows.items(), key=lambda kv: (-kv[1][2], -kv[1][1])):
        label = f"{key[0]:<16} {count:>5} {cpu:>8.4f} {wakeups:>9.3f}  {key[1]}" if frames else \
            f"{key:<16} {count:>5} {cpu:>8.4f} {wakeups:>9.3f}"
        lines.append(label)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=3)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(__file__)), "build"))
    parser.add_argument("--profile", default="")
    parser.add_argument("--where", action="store_true",
                        help="split the rows by the agent function each thread waits in (one gdb look at the end)")
    args = parser.parse_args()

    agent_bin, sink_bin = built(args.build, "agent", "tools/transfer-sink")
    work = tempfile.mkdtemp(prefix="agent-threads-")
    procs = []
    zookeeper = LocalZooKeeper(f"{work}/zk")
    try:
        zk = zookeeper.start()
        cfg_path, cfg = agent_config(work, zk, free_port())
        quiet = subprocess.DEVNULL
        procs.append(subprocess.Popen([sink_bin, "--port", "0", "--zk", zk, "--register", cfg["transfer"]["ns"],
                                       "--register", cfg["heartbeat"]["ns"]], stdout=quiet, stderr=quiet))
        time.sleep(1)
        env = dict(os.environ)
        if args.profile:
            env.update(LD_PRELOAD=PROFILER, CPUPROFILE=os.path.abspath(args.profile), CPUPROFILE_FREQUENCY="1000",
                       CPUPROFILESIGNAL=str(int(signal.SIGUSR2)))
        agent = subprocess.Popen([agent_bin, "-c", cfg_path], cwd=f"{work}/agent", stdout=quiet, stderr=quiet, env=env)
        procs.append(agent)

        print(f"warming up for {WARM_UP_SECONDS} s, then measuring for {args.minutes:g} min ...", flush=True)
        time.sleep(WARM_UP_SECONDS)
        if args.profile:
            agent.send_signal(signal.SIGUSR2)
        first, before = Reading(agent.pid), threads(agent.pid)
        time.sleep(args.minutes * 60)
        if args.profile:
            agent.send_signal(signal.SIGUSR2)
        if agent.poll() is not None:
            raise SystemExit(f"agent ended early with status {agent.returncode}")
        last, after = Reading(agent.pid), threads(agent.pid)
        seconds = last.at - first.at
        frames = where(agent.pid) if args.where else {}

        print(table(before, after, seconds, frames))
        own, total, wakeups = cost_between(first, last)
        print(f"\nprocess: own {own:.4f} %, own+children {total:.4f} %, "
              f"{wakeups:.3f} wake-ups/s, {last.threads} threads")
    finally:
        stop_all(procs)
        zookeeper.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
