#!/usr/bin/env python3
"""Throughput of the agent next to a reference measured in the same run, each
ratio set against its target.

  delivery     values/s through the send queue, batching and the transfer call
               (bench_delivery's BM_DeliveryPath) against the raw gRPC call of a
               prebuilt 1000-value request (BM_RawUpdate); target >= 0.9
  /api/update  requests/s and p99 latency of a 10-value numeric push forwarded
               to a transfer-sink (the agent at the example's intervals),
               against a Prometheus Pushgateway given the same 10 metrics in
               its text format, same wrk settings; target >= 3x the
               requests/s with a p99 no worse
  /api/metrics requests/s and p99 of the agent's exposition, after every
               collector group has run at least once (every group at 5 s), against node_exporter's
               "/metrics" with its default collectors, and the time of one
               scrape after another on a single connection; target >= 10x

Every figure is the median of --rounds rounds; the two sides of a comparison
take turns within a round, so a load that comes and goes on the machine falls
on both. Everything listens on 127.0.0.1 and is stopped at the end; with the
defaults the run takes about five minutes.

    bench/throughput.py [seconds per wrk run, default 10] [--rounds 3]
                        [--threads 2] [--connections 16] [--build build]

Configures and builds agent, transfer-sink and bench_delivery in --build
(-DAGENT_BUILD_BENCH=ON). Needs wrk, prometheus-pushgateway and
prometheus-node-exporter (Debian packages of those names).
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

from harness import ROOT, LocalZooKeeper, exposition, free_port, stop_all, wait_port

GROUPS = 15  # collector groups of the agent
INTERVAL = 5  # seconds; every group's interval while the exposition is scraped
PUSH_VALUES = 10
TOOLS = {"wrk": "wrk", "prometheus-pushgateway": "prometheus-pushgateway",
         "prometheus-node-exporter": "prometheus-node-exporter"}


def build(directory):
    subprocess.run(["cmake", "-S", ROOT, "-B", directory, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DAGENT_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", directory, "--target", "agent", "transfer-sink", "bench_delivery"],
                   check=True, stdout=subprocess.DEVNULL)


class WrkRun:
    """One wrk run: requests per second, the 99th-percentile latency in ms and
    the answers that were not 2xx."""

    UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}

    def __init__(self, url, script, threads, connections, seconds):
        # node_exporter's scrapes queue for longer than wrk's default 2 s time-out.
        command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "30s", "--latency", url]
        if script:
            command[1:1] = ["-s", script]
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        self.rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
        self.p99 = float(p99.group(1)) * self.UNITS[p99.group(2)]
        non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        self.non2xx = int(non2xx.group(1)) if non2xx else 0
        errors = re.search(r"Socket errors: (.*)", out)
        self.errors = errors.group(1) if errors else ""


def median_run(runs):
    """The run of median requests/s (the lower middle one of an even count)."""
    ordered = sorted(runs, key=lambda r: r.rps)
    return ordered[(len(ordered) - 1) // 2]


def push_scripts(work):
    """wrk scripts of the two pushes: 10 numeric JSON records for the agent, the
    same 10 metrics in the text format for the Pushgateway."""
    now = int(time.time())
    records = [{"Metric": f"bench.push.value{i}", "Endpoint": "bench-host", "Tags": f"idx={i}", "Value": 1.5 + i,
                "Timestamp": now, "MetricType": "gauge", "Frequency": 60} for i in range(PUSH_VALUES)]
    text = "".join(f'bench_push_value{i}{{idx="{i}"}} {1.5 + i}\n' for i in range(PUSH_VALUES))
    scripts = {}
    for name, body, ctype in (("agent", json.dumps(records), "application/json"),
                              ("gateway", text, "text/plain; version=0.0.4")):
        path = f"{work}/{name}.lua"
        with open(path, "w") as f:
            f.write(f'wrk.method = "POST"\nwrk.body = {json.dumps(body)}\nwrk.headers["Content-Type"] = "{ctype}"\n')
        scripts[name] = path
    return scripts


def agent_config(directory, zk, sink_port, http_port, interval):
    """The example configuration on loopback; `interval` (seconds) for every
    collector group, or None for the example's own intervals."""
    with open(f"{ROOT}/etc/cfg.example.json") as f:
        cfg = json.load(f)
    cfg["ip"] = "127.0.0.1"
    cfg["zk"] = zk
    cfg["transfer"]["addr"] = f"127.0.0.1:{sink_port}"
    if interval:
        cfg["transfer"]["interval"] = interval
        cfg["interval"] = {k: interval for k in cfg["interval"]}
    cfg["heartbeat"]["enabled"] = False
    cfg["http"]["listen_port"] = http_port
    cfg["log"]["logdir"] = f"{directory}/log"
    cfg["log"]["loglevel"] = "ERROR"
    cfg["resend"]["datadir"] = f"{directory}/data/resend"
    cfg["resend"]["datadirgray"] = f"{directory}/data/resendgray"
    # A watched process, port and keyword, so that their groups set gauges too.
    cfg["monitor"] = {"processes": [{"name": "transfer-sink", "type": 1}], "ports": [http_port],
                      "klog": [{"name": "Out of memory", "shortname": "OOM"}]}
    os.makedirs(directory, exist_ok=True)
    path = f"{directory}/cfg.json"
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    return path


def start_agent(agent_bin, directory, zk, sink_port, interval):
    """The agent on a free port, once it answers; returns the process and port."""
    http_port = free_port()
    cfg = agent_config(directory, zk, sink_port, http_port, interval)
    proc = subprocess.Popen([agent_bin, "-c", cfg], cwd=directory, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_port(http_port)
    return proc, http_port


def series(url):
    """Samples on an exposition page."""
    text = urllib.request.urlopen(url, timeout=10).read().decode()
    return sum(1 for line in text.splitlines() if line and not line.startswith("#"))


def wait_for_groups(http_port, timeout):
    """Waits until every collector group has finished a cycle; returns how many have."""
    deadline = time.monotonic() + timeout
    while True:
        groups = sum(1 for k in exposition(http_port) if k.startswith("agent_collect_cycle_duration_seconds{"))
        if groups >= GROUPS or time.monotonic() >= deadline:
            return groups
        time.sleep(0.5)


def delivery(bench, sink_addr, rounds):
    """Median values/s of the raw call and of the delivery path, the two taking
    turns, both against the sink at `sink_addr`."""
    env = dict(os.environ, AGENT_BENCH_SINK=sink_addr)
    out = subprocess.run([bench, "--benchmark_filter=^(BM_RawUpdate|BM_DeliveryPath)/",
                          f"--benchmark_repetitions={rounds}", "--benchmark_enable_random_interleaving=true",
                          "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            rates.setdefault(b["run_name"].split("/")[0], []).append(b["items_per_second"])
    return {name: statistics.median(values) for name, values in rates.items()}


def verdict(ok):
    return "meets" if ok else "MISSES"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--build", default=f"{ROOT}/build")
    args = parser.parse_args()
    for tool, package in TOOLS.items():
        if shutil.which(tool) is None and not os.path.exists(f"/usr/bin/{tool}"):
            raise SystemExit(f"{tool} missing: apt-get install {package}")

    build(args.build)
    agent_bin = f"{args.build}/agent"
    sink_bin = f"{args.build}/tools/transfer-sink"
    bench_bin = f"{args.build}/bench/bench_delivery"

    work = tempfile.mkdtemp(prefix="agent-throughput-")
    procs = []
    zookeeper = LocalZooKeeper(f"{work}/zk")
    quiet = subprocess.DEVNULL
    wrk_args = (args.threads, args.connections, args.seconds)
    try:
        zk = zookeeper.start()
        sink_port, gateway_port, exporter_port = free_port(), free_port(), free_port()
        # Its record of every call goes nowhere: writing it is not the agent's cost.
        procs.append(subprocess.Popen([sink_bin, "--port", str(sink_port), "--record", "/dev/null"],
                                      stdout=quiet, stderr=quiet))
        procs.append(subprocess.Popen(["prometheus-pushgateway", f"--web.listen-address=127.0.0.1:{gateway_port}",
                                       "--log.level=error"], stdout=quiet, stderr=quiet))
        procs.append(subprocess.Popen(["/usr/bin/prometheus-node-exporter",
                                       f"--web.listen-address=127.0.0.1:{exporter_port}"], stdout=quiet, stderr=quiet))
        for port in (sink_port, gateway_port, exporter_port):
            wait_port(port)

        print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; "
              f"median of {args.rounds} rounds; wrk -t{args.threads} -c{args.connections} -d{args.seconds}s",
              flush=True)

        rates = delivery(bench_bin, f"127.0.0.1:{sink_port}", args.rounds)
        raw, path = rates["BM_RawUpdate"], rates["BM_DeliveryPath"]

        # Pushes reach an agent at the example's intervals, whose collectors
        # stay out of the way as they would on a host.
        agent, http_port = start_agent(agent_bin, f"{work}/push", zk, sink_port, None)
        procs.append(agent)
        scripts = push_scripts(work)
        update_url = f"http://127.0.0.1:{http_port}/api/update"
        gateway_url = f"http://127.0.0.1:{gateway_port}/metrics/job/bench/instance/bench-host"
        # A short run first: connections and threads are set up before counting.
        WrkRun(update_url, scripts["agent"], args.threads, args.connections, 2)
        WrkRun(gateway_url, scripts["gateway"], args.threads, args.connections, 2)
        pushes, gateway = [], []
        for _ in range(args.rounds):
            pushes.append(WrkRun(update_url, scripts["agent"], *wrk_args))
            gateway.append(WrkRun(gateway_url, scripts["gateway"], *wrk_args))
        stop_all([agent])

        # Scrapes read an agent whose every group has run once, at a short
        # interval so that the run need not wait out the example's minute.
        agent, http_port = start_agent(agent_bin, f"{work}/scrape", zk, sink_port, INTERVAL)
        procs.append(agent)
        groups = wait_for_groups(http_port, timeout=4 * INTERVAL + 10)
        metrics_url = f"http://127.0.0.1:{http_port}/api/metrics"
        exporter_url = f"http://127.0.0.1:{exporter_port}/metrics"
        agent_series, exporter_series = series(metrics_url), series(exporter_url)
        WrkRun(metrics_url, None, args.threads, args.connections, 2)
        WrkRun(exporter_url, None, args.threads, args.connections, 2)
        scrapes, exporter, single, exporter_single = [], [], [], []
        for _ in range(args.rounds):
            scrapes.append(WrkRun(metrics_url, None, *wrk_args))
            exporter.append(WrkRun(exporter_url, None, *wrk_args))
            # One scrape after the other: the time a single scraper waits.
            single.append(WrkRun(metrics_url, None, 1, 1, args.seconds))
            exporter_single.append(WrkRun(exporter_url, None, 1, 1, args.seconds))

        push, gw = median_run(pushes), median_run(gateway)
        scrape, ne = median_run(scrapes), median_run(exporter)
        scrape_ms, ne_ms = 1000 / median_run(single).rps, 1000 / median_run(exporter_single).rps
        bad = [r for r in pushes + gateway + scrapes + exporter + single + exporter_single if r.non2xx or r.errors]

        print(f"\n{'figure':<34} {'agent':>12} {'reference':>12} {'ratio':>7} {'target':>8}")
        print(f"{'delivery path vs raw call, val/s':<34} {path:>12,.0f} {raw:>12,.0f} {path / raw:>7.2f} "
              f"{'>= 0.90':>8}  {verdict(path / raw >= 0.9)}")
        print(f"{'/api/update vs Pushgateway, req/s':<34} {push.rps:>12,.0f} {gw.rps:>12,.0f} "
              f"{push.rps / gw.rps:>7.2f} {'>= 3':>8}  {verdict(push.rps / gw.rps >= 3)}")
        print(f"{'  p99 latency, ms':<34} {push.p99:>12.2f} {gw.p99:>12.2f} {push.p99 / gw.p99:>7.2f} "
              f"{'<= 1':>8}  {verdict(push.p99 <= gw.p99)}")
        print(f"{'/api/metrics vs node_exporter, req/s':<34} {scrape.rps:>12,.0f} {ne.rps:>12,.0f} "
              f"{scrape.rps / ne.rps:>7.2f} {'>= 10':>8}  {verdict(scrape.rps / ne.rps >= 10)}")
        print(f"{'  p99 latency, ms':<34} {scrape.p99:>12.2f} {ne.p99:>12.2f}")
        print(f"{'  ms per scrape, one connection':<34} {scrape_ms:>12.3f} {ne_ms:>12.3f} {ne_ms / scrape_ms:>7.2f} "
              f"{'>= 10':>8}  {verdict(ne_ms / scrape_ms >= 10)}")
        print(f"\nseries exposed: agent {agent_series} (after a cycle of {groups} of {GROUPS} groups), "
              f"node_exporter {exporter_series}")
        print("requests/s per round: " + "; ".join(
            f"{name} {' '.join(f'{r.rps:,.0f}' for r in runs)}"
            for name, runs in (("update", pushes), ("gateway", gateway), ("metrics", scrapes),
                               ("node_exporter", exporter))))
        for r in bad:
            print(f"warning: a run had {r.non2xx} answers other than 2xx and socket errors '{r.errors}'")
    finally:
        stop_all(procs)
        zookeeper.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
