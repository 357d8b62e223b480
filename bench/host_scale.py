#!/usr/bin/env python3
"""Measures how the agent's cost grows with the host: 1x, 4x, 16x and 64x a small host.

Each size is a synthetic host in a private pid, network and mount namespace
(unshare): sleeping processes, veth interface pairs, listening TCP ports and
monitored process names, all multiplied by the size from a base of 50 sleepers,
4 veth pairs (8 interfaces besides lo), 4 monitored names (half matched by
command name, half within the arguments) and 4 monitored ports. Inside it runs a
local ZooKeeper, a transfer-sink registered there and the built agent with every
collector group at 10 s, and prints per size: the latest cycle latency of each
collector group (the agent's own "agent_collect_cycle_duration_seconds"), the
agent's CPU (own, and own + reaped children) over whole cycles, the number of
series on "/api/metrics" and the bytes and time of one scrape. Two last rows run
the 1x host with the 16x ports and with the 16x sleepers, which isolate the cost
of a monitored port and of a process.

    sudo bench/host_scale.py [--sizes 1,4,16,64] [--cycles 3] [--build build]

Needs root (namespaces, veth interfaces) and the agent and transfer-sink built.
About 50 s per row, so a few minutes in all; not part of the test command.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from harness import CLK_TCK, ROOT, LocalZooKeeper, Reading, built, cost_between, free_port, stop_all

INTERVAL = 10
BASE = {"sleepers": 50, "pairs": 4, "names": 4, "ports": 4}
WARM_UP_LIMIT = 40


def spec_of(size, ports=1, sleepers=1):
    spec = {k: v * size for k, v in BASE.items()}
    spec["ports"] *= ports
    spec["sleepers"] *= sleepers
    return spec


def agent_config(work, zk, http_port, names, ports):
    with open(f"{ROOT}/etc/cfg.local.json") as f:
        cfg = json.load(f)
    cfg["zk"] = zk
    cfg["ip"] = "127.0.0.1"
    cfg["http"]["listen_port"] = http_port
    cfg["transfer"]["interval"] = INTERVAL
    cfg["interval"] = {k: INTERVAL for k in cfg["interval"]}
    cfg["log"]["logdir"] = f"{work}/agent/log"
    cfg["resend"]["datadir"] = f"{work}/agent/data/resend"
    cfg["resend"]["datadirgray"] = f"{work}/agent/data/resendgray"
    cfg["plugin"]["wget"] = f"http://127.0.0.1:{http_port}/api/version"
    cfg["monitor"] = {"processes": names, "ports": ports, "klog": []}
    os.makedirs(f"{work}/agent", exist_ok=True)
    path = f"{work}/agent/cfg.json"
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    return path, cfg


def build_host(spec):
    """The synthetic host inside the namespace: what it started, the monitored
    names and the ports it holds."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # sysfs shows the namespace that mounts it: the agent's interface speeds.
    subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
    batch = []
    for i in range(spec["pairs"]):
        batch += [f"link add ethA{i} type veth peer name ethB{i}", f"link set ethA{i} up", f"link set ethB{i} up"]
    if batch:
        subprocess.run(["ip", "-batch", "-"], input="\n".join(batch) + "\n", text=True, check=True)

    procs, names = [], []
    quiet = subprocess.DEVNULL
    for i in range(spec["names"]):
        if i % 2 == 0:
            # Matched by command name: argv[0] is the name.
            name = f"svc{i:05d}"
            procs.append(subprocess.Popen([name, "3600"], executable="/bin/sleep", stdout=quiet, stderr=quiet))
            names.append({"name": name, "type": 1})
        else:
            # Matched within the arguments; the shell stays, waiting for its sleep.
            name = f"worker{i:05d}"
            procs.append(subprocess.Popen(["sh", "-c", "sleep 3600; :", name], stdout=quiet, stderr=quiet))
            names.append({"name": name, "type": 2})
    for _ in range(spec["sleepers"] - spec["names"]):
        procs.append(subprocess.Popen(["sleep", "3600"], stdout=quiet, stderr=quiet))

    sockets, ports = [], []
    for _ in range(spec["ports"]):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        sockets.append(s)
        ports.append(s.getsockname()[1])
    return procs, names, sockets, ports


def metrics_page(http_port):
    start = time.monotonic()
    body = urllib.request.urlopen(f"http://127.0.0.1:{http_port}/api/metrics", timeout=10).read()
    return body.decode(), time.monotonic() - start


def cycle_latencies(page):
    latencies = {}
    for line in page.splitlines():
        if line.startswith("agent_collect_cycle_duration_seconds{"):
            key, value = line.rsplit(" ", 1)
            group = key.split('group="', 1)[1].rsplit('"', 1)[0]
            latencies[group] = float(value) * 1000
    return latencies


def inside(args):
    spec = json.loads(args.inside)
    agent_bin, sink_bin = built(args.build, "agent", "tools/transfer-sink")
    work = tempfile.mkdtemp(prefix="agent-host-scale-")
    zookeeper = LocalZooKeeper(f"{work}/zk")
    procs, started = [], []
    try:
        started, names, sockets, ports = build_host(spec)
        zk = zookeeper.start()
        http_port = free_port()
        cfg_path, cfg = agent_config(work, zk, http_port, names, ports)
        quiet = subprocess.DEVNULL
        sink = subprocess.Popen([sink_bin, "--port", "0", "--zk", zk, "--register", cfg["transfer"]["ns"],
                                 "--register", cfg["heartbeat"]["ns"]], stdout=quiet, stderr=quiet)
        procs.append(sink)
        time.sleep(1)
        agent = subprocess.Popen([agent_bin, "-c", cfg_path], cwd=f"{work}/agent", stdout=quiet, stderr=quiet)
        procs.append(agent)

        # Every group has run once; then measure over whole cycles from a cycle start.
        deadline = time.monotonic() + WARM_UP_LIMIT
        while True:
            if agent.poll() is not None:
                sys.exit(f"the agent ended early with status {agent.returncode}")
            try:
                if len(cycle_latencies(metrics_page(http_port)[0])) >= 15:
                    break
            except OSError:
                pass
            if time.monotonic() >= deadline:
                break
            time.sleep(0.5)
        first = Reading(agent.pid)
        time.sleep(args.cycles * INTERVAL)
        last = Reading(agent.pid)
        own, total, _ = cost_between(first, last)
        seconds = last.at - first.at
        pages = [metrics_page(http_port) for _ in range(3)]
        page = pages[-1][0]
        series = sum(1 for line in page.splitlines() if line and not line.startswith("#"))
        processes = sum(1 for d in os.listdir("/proc") if d.isdigit())
        with open("/proc/net/dev") as f:
            interfaces = len(f.read().splitlines()) - 2
        print(json.dumps({
            "processes": processes,
            "interfaces": interfaces,
            "names": len(names),
            "ports": len(ports),
            "own": own,
            "total": total,
            "cycle_cpu_ms": (last.own + last.children - first.own - first.children) / CLK_TCK * 1000 / (
                seconds / INTERVAL),
            "latencies": cycle_latencies(page),
            "series": series,
            "scrape_bytes": len(page.encode()),
            "scrape_ms": sorted(t for _, t in pages)[1] * 1000,
        }), flush=True)
    finally:
        stop_all(procs)
        zookeeper.stop()
        for p in started:
            p.kill()
        shutil.rmtree(work, ignore_errors=True)


def run_size(args, label, spec):
    cmd = ["unshare", "--pid", "--net", "--mount", "--fork", "--mount-proc", sys.executable,
           os.path.abspath(__file__), "--build", args.build, "--cycles", str(args.cycles), "--inside", json.dumps(spec)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=WARM_UP_LIMIT + args.cycles * INTERVAL + 120)
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    if out.returncode != 0 or not lines:
        sys.exit(f"{label}: the run failed (status {out.returncode}):\n{out.stderr[-2000:]}")
    row = json.loads(lines[-1])
    row["label"] = label
    return row


def short(group):
    return group.replace("funcs.", "").split(",")[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1,4,16,64")
    parser.add_argument("--cycles", type=int, default=3)
    parser.add_argument("--build", default=f"{ROOT}/build")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0:
        sys.exit("run as root: the hosts are built in namespaces of their own")
    built(args.build, "agent", "tools/transfer-sink")

    sizes = [int(s) for s in args.sizes.split(",") if s]
    plan = [(f"{s}x", spec_of(s)) for s in sizes]
    if 1 in sizes:
        plan.append(("16x ports", spec_of(1, ports=16)))
        plan.append(("16x procs", spec_of(1, sleepers=16)))
    rows = []
    for label, spec in plan:
        print(f"{label}: {spec} ...", file=sys.stderr, flush=True)
        rows.append(run_size(args, label, spec))

    print(f"every group at {INTERVAL} s; CPU over {args.cycles} cycles, in % of one core and ms per cycle\n")
    print(f"{'host':<10} {'procs':>6} {'ifaces':>6} {'names':>5} {'ports':>5} {'own %':>7} {'own+ch %':>8} "
          f"{'ms/cycle':>8} {'series':>6} {'scrape B':>9} {'scrape ms':>9}")
    for r in rows:
        print(f"{r['label']:<10} {r['processes']:>6} {r['interfaces']:>6} {r['names']:>5} {r['ports']:>5} "
              f"{r['own']:>7.2f} {r['total']:>8.2f} {r['cycle_cpu_ms']:>8.1f} {r['series']:>6} "
              f"{r['scrape_bytes']:>9} {r['scrape_ms']:>9.2f}")
    print("\nlatest cycle latency per group, ms")
    groups = sorted({g for r in rows for g in r["latencies"]})
    print(f"{'group':<28}" + "".join(f"{r['label']:>11}" for r in rows))
    for g in groups:
        print(f"{short(g):<28}" + "".join(f"{r['latencies'].get(g, float('nan')):>11.0f}" for r in rows))

    by = {r["label"]: r for r in rows}
    print()
    if "16x" in by and "64x" in by:
        print(f"growth: the 64x row costs {by['64x']['cycle_cpu_ms'] / by['16x']['cycle_cpu_ms']:.2f}x the 16x row "
              f"(4x the host)")
    if "1x" in by and "16x ports" in by:
        extra = by["16x ports"]["ports"] - by["1x"]["ports"]
        per_port = (by["16x ports"]["cycle_cpu_ms"] - by["1x"]["cycle_cpu_ms"]) / extra
        print(f"per monitored port: {per_port:.3f} ms CPU a cycle ({extra} ports more than 1x)")
    if "1x" in by and "16x procs" in by:
        extra = by["16x procs"]["processes"] - by["1x"]["processes"]
        per_process = (by["16x procs"]["cycle_cpu_ms"] - by["1x"]["cycle_cpu_ms"]) / extra * 1000
        print(f"per process: {per_process:.1f} us CPU a cycle ({extra} sleeping processes more than 1x)")

if __name__ == "__main__":
    main()
