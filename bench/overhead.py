#!/usr/bin/env python3
"""Measures the agent's own cost on this host next to two peers doing comparable work.

Runs, side by side and for the same window:
  - the agent with the example configuration's intervals, delivering to a local
    transfer-sink found through a local ZooKeeper;
  - node_exporter (Debian prometheus-node-exporter), scraped every 60 s;
  - collectd (Debian collectd-core), Interval 60, plugins cpu, memory, load, df,
    disk, interface, processes, tcpconns, writing CSV files;
  - the floor (bench/floor_reference.c, compiled here): a process that does only
    what any agent must do every second, re-read /proc/stat and /proc/diskstats
    and keep a ZooKeeper session with the 3-s timeout, so the agent's cost can
    be read as a multiple of it.
and prints for each: CPU as % of one core (own, and own + reaped children, from
/proc/PID/stat), resident memory at start, end and peak, threads, and voluntary
wake-ups per second (voluntary context switches summed over the live threads).
For the agent also the cycle latency per collector group (from /api/metrics) and
the child commands it started per minute (counted through the kernel's fork and
exec trace events when tracefs can be mounted, which needs root).

    bench/overhead.py [--minutes 10] [--build build]

Needs the agent and transfer-sink built (scripts/run.sh or scripts/test.sh build
them); installs the two peers when they are missing. Not part of the test
command: it runs for the whole window.
"""

import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from harness import ROOT, LocalZooKeeper, Reading, built, cost_between, exposition, free_port, mib, stop_all

SAMPLE_SECONDS = 5
SLICE_SECONDS = 300
WARM_UP_SECONDS = 30


def ensure_packages():
    wanted = {"/usr/bin/prometheus-node-exporter": "prometheus-node-exporter",
              "/usr/sbin/collectd": "collectd-core"}
    missing = [pkg for path, pkg in wanted.items() if not os.path.exists(path)]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env)


class Watched:
    def __init__(self, name, proc):
        self.name = name
        self.proc = proc
        self.first = None
        self.last = None
        self.peak_rss = 0
        self.samples = []

    def sample(self):
        r = Reading(self.proc.pid)
        if self.first is None:
            self.first = r
        self.last = r
        self.peak_rss = max(self.peak_rss, r.rss)
        self.samples.append(r)

    def slices(self, seconds):
        """(start minute, own CPU %, wake-ups/s, RSS MiB at its end) per slice of `seconds`, so that a
        cost that grows with uptime shows as a trend."""
        rows, start = [], self.samples[0]
        for r in self.samples[1:]:
            if r.at - start.at >= seconds or r is self.samples[-1]:
                own, _, wakeups = cost_between(start, r)
                rows.append(((start.at - self.samples[0].at) / 60, own, wakeups, mib(r.rss)))
                start = r
        return rows

    def report(self):
        a, b = self.first, self.last
        own, total, wakeups = cost_between(a, b)
        return (f"{self.name:<14} {own:>8.3f} {total:>10.3f} {mib(a.rss):>8} {mib(b.rss):>8} "
                f"{mib(self.peak_rss):>8} {b.threads:>7} {wakeups:>9.2f}")


class ExecCounter:
    """Counts the programs a process starts itself, from the kernel's trace events:
    a fork by one of its threads followed by an exec of that child. Threads it creates
    fork too but never exec, so they are not counted."""

    TRACEFS = "/sys/kernel/tracing"

    def __init__(self, pid):
        self.pid = pid
        self.count = 0
        self.programs = collections.Counter()
        self.instance = None
        self.error = ""
        try:
            if not os.path.exists(f"{self.TRACEFS}/instances"):
                subprocess.run(["mount", "-t", "tracefs", "nodev", self.TRACEFS], check=True,
                               capture_output=True)
            self.instance = f"{self.TRACEFS}/instances/agent-overhead-{os.getpid()}"
            os.mkdir(self.instance)
            for event in ("sched_process_fork", "sched_process_exec"):
                with open(f"{self.instance}/events/sched/{event}/enable", "w") as f:
                    f.write("1")
        except (OSError, subprocess.CalledProcessError) as e:
            self.error = str(e)
            self.close()
            return
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        fork = re.compile(r"sched_process_fork: comm=.* pid=(\d+) child_comm=.* child_pid=(\d+)")
        exec_ = re.compile(r"sched_process_exec: filename=(.*) pid=(\d+) old_pid=")
        children = set()
        try:
            with open(f"{self.instance}/trace_pipe") as pipe:
                for line in pipe:
                    m = fork.search(line)
                    if m:
                        if os.path.exists(f"/proc/{self.pid}/task/{m.group(1)}"):
                            children.add(m.group(2))
                        continue
                    m = exec_.search(line)
                    if m and m.group(2) in children:
                        children.discard(m.group(2))
                        self.count += 1
                        self.programs[os.path.basename(m.group(1))] += 1
        except OSError:
            pass

    def close(self):
        if self.instance and os.path.exists(self.instance):
            for event in ("sched_process_fork", "sched_process_exec"):
                try:
                    with open(f"{self.instance}/events/sched/{event}/enable", "w") as f:
                        f.write("0")
                except OSError:
                    pass
            try:
                os.rmdir(self.instance)
            except OSError:
                pass
        self.instance = None


def floor_reference(work):
    """Compiles bench/floor_reference.c into `work`; returns the executable."""
    exe = f"{work}/floor_reference"
    subprocess.run(["cc", "-O2", "-DTHREADED", "-o", exe, f"{ROOT}/bench/floor_reference.c", "-lzookeeper_mt"],
                   check=True)
    return exe


def collectd_config(work):
    plugins = ["cpu", "memory", "load", "df", "disk", "interface", "processes", "tcpconns", "csv"]
    lines = [f'BaseDir "{work}/collectd"', f'PIDFile "{work}/collectd/collectd.pid"',
             'PluginDir "/usr/lib/collectd"', "Interval 60", 'Hostname "overhead"']
    lines += [f"LoadPlugin {p}" for p in plugins]
    lines += ["<Plugin csv>", f'  DataDir "{work}/collectd/csv"', "</Plugin>"]
    os.makedirs(f"{work}/collectd/csv", exist_ok=True)
    path = f"{work}/collectd/collectd.conf"
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def agent_config(work, zk, http_port):
    with open(f"{ROOT}/etc/cfg.example.json") as f:
        cfg = json.load(f)
    cfg["ip"] = "127.0.0.1"
    cfg["zk"] = zk
    cfg["http"]["listen_port"] = http_port
    cfg["log"]["logdir"] = f"{work}/agent/log"
    cfg["resend"]["datadir"] = f"{work}/agent/data/resend"
    cfg["resend"]["datadirgray"] = f"{work}/agent/data/resendgray"
    os.makedirs(f"{work}/agent", exist_ok=True)
    path = f"{work}/agent/cfg.json"
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    return path, cfg


def cycle_latencies(http_port):
    try:
        samples = exposition(http_port)
    except OSError as e:
        return [f"  (no /api/metrics: {e})"]
    rows = []
    for key, seconds in sorted(samples.items()):
        m = re.fullmatch(r'agent_collect_cycle_duration_seconds\{group="([^"]+)"\}', key)
        if m:
            rows.append(f"  {m.group(1):<24} {seconds * 1000:8.1f} ms")
    return rows or ["  (no cycle latency reported yet)"]


def scrape_loop(port, stop):
    while not stop.wait(0):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read()
        except OSError:
            pass
        if stop.wait(60):
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--build", default=f"{ROOT}/build")
    args = parser.parse_args()

    agent_bin, sink_bin = built(args.build, "agent", "tools/transfer-sink")
    ensure_packages()

    work = tempfile.mkdtemp(prefix="agent-overhead-")
    procs, stop = [], threading.Event()
    zookeeper = LocalZooKeeper(f"{work}/zk")
    counter = None
    try:
        zk = zookeeper.start()
        http_port, exporter_port = free_port(), free_port()
        cfg_path, cfg = agent_config(work, zk, http_port)
        quiet = subprocess.DEVNULL
        sink = subprocess.Popen([sink_bin, "--port", "0", "--zk", zk, "--register", cfg["transfer"]["ns"],
                                 "--register", cfg["heartbeat"]["ns"]], stdout=quiet, stderr=quiet)
        procs.append(sink)
        time.sleep(1)
        agent = subprocess.Popen([agent_bin, "-c", cfg_path], cwd=f"{work}/agent", stdout=quiet, stderr=quiet)
        exporter = subprocess.Popen(["/usr/bin/prometheus-node-exporter",
                                     f"--web.listen-address=127.0.0.1:{exporter_port}"],
                                    stdout=quiet, stderr=quiet)
        collectd = subprocess.Popen(["/usr/sbin/collectd", "-f", "-C", collectd_config(work)],
                                    stdout=quiet, stderr=quiet)
        floor = subprocess.Popen([floor_reference(work), zk], stdout=quiet, stderr=quiet)
        procs += [agent, exporter, collectd, floor]
        threading.Thread(target=scrape_loop, args=(exporter_port, stop), daemon=True).start()

        print(f"warming up for {WARM_UP_SECONDS} s, then measuring for {args.minutes:g} min ...", flush=True)
        time.sleep(WARM_UP_SECONDS)
        watched = [Watched("agent", agent), Watched("node_exporter", exporter), Watched("collectd", collectd),
                   Watched("floor", floor)]
        counter = ExecCounter(agent.pid)
        deadline = time.monotonic() + args.minutes * 60
        while True:
            for p in procs:
                if p.poll() is not None:
                    sys.exit(f"{p.args[0]} ended early with status {p.returncode}")
            for w in watched:
                w.sample()
            if time.monotonic() >= deadline:
                break
            time.sleep(min(SAMPLE_SECONDS, max(0.0, deadline - time.monotonic())))

        seconds = watched[0].last.at - watched[0].first.at
        print(f"\nover {seconds:.0f} s:")
        print(f"{'process':<14} {'CPU own %':>8} {'own+child %':>10} {'RSS0 MiB':>8} {'RSS1 MiB':>8} "
              f"{'peak MiB':>8} {'threads':>7} {'wakeups/s':>9}")
        for w in watched:
            print(w.report())
        agent_own = cost_between(watched[0].first, watched[0].last)[0]
        floor_own = cost_between(watched[-1].first, watched[-1].last)[0]
        if floor_own > 0:
            print(f"agent own CPU / floor: {agent_own / floor_own:.2f}x")
        print("\nagent over time (own CPU %, wake-ups/s, RSS at the slice's end):")
        for minute, own, wakeups, rss in watched[0].slices(SLICE_SECONDS):
            print(f"  from minute {minute:5.1f}: {own:7.3f} {wakeups:8.2f} {rss:>7} MiB")
        print("\nagent cycle latency per collector group (latest cycle):")
        print("\n".join(cycle_latencies(http_port)))
        if counter.instance:
            print(f"\nagent child commands: {counter.count} ({counter.count / seconds * 60:.1f} per minute)")
            for program, n in counter.programs.most_common():
                print(f"  {program:<24} {n / seconds * 60:8.1f} per minute")
        else:
            print(f"\nagent child commands: not counted (tracefs unavailable: {counter.error})")
    finally:
        stop.set()
        if counter:
            counter.close()
        stop_all(procs)
        zookeeper.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
