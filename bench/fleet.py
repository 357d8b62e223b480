#!/usr/bin/env python3
"""A simulated fleet on one machine: N real agent processes, each with its own
configuration, "ip" 127.0.0.x, log and spill directories and the HTTP API off,
every collector at the example configuration's interval, against a three-server
ZooKeeper ensemble (scripts/zk-ensemble.sh) and several transfer-sinks
registered under the transfer and heartbeat service nodes.

For each fleet size it measures, in this order:
  steady state   ZooKeeper requests a second (the servers' mntr), sessions and
                 watches; values, batches and heartbeat calls a second per sink,
                 against the heartbeat ring's prediction; CPU and memory of the
                 agents, the servers and the sinks
  a new sink     how many watches fire, how many ZooKeeper requests the re-reads
                 cost, the time until every agent has re-read the service nodes,
                 and until the agents the ring moves send their alive signals to
                 the new sink
  a restart      every ensemble server stopped and started again: sessions
                 re-established a second, the request burst, the time until
                 every agent holds a session again, sessions kept or replaced,
                 agents that never came back, and delivery afterwards

  bench/fleet.py [--build DIR] [--sinks 3] [--steady 130] [--json FILE] [AGENTS ...]
                                                              (default 50 100 200)
  bench/fleet.py --ring [SERVERS ...]     only the heartbeat ring's skew, computed

Everything runs on 127.0.0.x with ports of its own and is stopped at the end.
It works with any build of the agent: per-agent figures are read from /proc,
not assumed. Each size takes about eight minutes.
"""

import argparse
import collections
import datetime
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CLK_TCK, PAGE, ROOT, built, stop_all  # noqa: E402

TRANSFER_NS = "/fleet/transfer"
HBS_NS = "/fleet/hbs"
AGENT_SESSION_MS = 3000
RING_REPLICAS = 20
# What one more agent takes of the machine's memory: the build with the gRPC
# C++ runtime measured 4.4 MiB proportional (its libraries are shared with the
# other agents), 22 MiB resident; the build with its own HTTP/2 client 1.9-2.5
# MiB proportional and 11 MiB resident after 3.5 minutes, 4.9 and 13.3 MiB
# after ten (the allocator keeps the pages of the largest socket-table
# reading). The check below refuses a fleet that would not fit in what the
# machine has free.
AGENT_MIB_GUESS = 8


def four_letter_word(port, word, timeout=3.0):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(word.encode())
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks).decode(errors="replace")
    except OSError:
        return ""


class Ensemble:
    def __init__(self, directory):
        self.dir = directory
        self.hosts = ""
        self.ports = []

    def run(self, *args):
        return subprocess.run([f"{ROOT}/scripts/zk-ensemble.sh", *args, "-d", self.dir], check=True,
                              capture_output=True, text=True).stdout.strip()

    def start(self):
        self.hosts = self.run("start")
        self.ports = [int(h.rsplit(":", 1)[1]) for h in self.hosts.split(",")]

    def pids(self):
        pids = []
        for i in range(1, len(self.ports) + 1):
            try:
                pids.append(int(open(f"{self.dir}/zk{i}/pid").read()))
            except (OSError, ValueError):
                pass
        return pids

    def mntr(self):
        """{key: number} summed over every server; the keys every server reports
        for the whole ensemble (sessions, nodes) carry the largest value instead."""
        total = collections.Counter()
        for port in self.ports:
            for line in four_letter_word(port, "mntr").splitlines():
                key, _, value = line.partition("\t")
                try:
                    number = float(value)
                except ValueError:
                    continue
                if key in ("zk_global_sessions", "zk_znode_count", "zk_ephemerals_count"):
                    total[key] = max(total[key], number)
                else:
                    total[key] += number
        return total

    def sessions(self):
        """The agents' session ids (time-out 3 s) over every server."""
        ids = []
        for port in self.ports:
            for line in four_letter_word(port, "cons").splitlines():
                m = re.search(r"sid=(0x[0-9a-f]+)", line)
                if m and f",to={AGENT_SESSION_MS}," in line:
                    ids.append(m.group(1))
        return ids

    def stop(self):
        if self.hosts:
            subprocess.run([f"{ROOT}/scripts/zk-ensemble.sh", "stop", "-d", self.dir], capture_output=True)


class Sink:
    def __init__(self, binary, work, name, hosts):
        self.record = f"{work}/{name}.jsonl"
        self.err = open(f"{work}/{name}.err", "w+")
        self.proc = subprocess.Popen([binary, "--port", "0", "--record", self.record, "--zk", hosts,
                                      "--register", TRANSFER_NS, "--register", HBS_NS],
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.monotonic() + 60
        while True:
            text = open(self.err.name).read()
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", text)
            if m and "registered" in text:
                self.port = int(m.group(1))
                self.addr = f"127.0.0.1:{self.port}"
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"transfer-sink did not register:\n{text}")
            time.sleep(0.1)
        self.offset = 0
        self.lines = []

    def read(self):
        """Every record line so far, parsed as the file grows."""
        with open(self.record) as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind("\n") + 1
        self.offset += len(data[:end].encode())
        for line in data[:end].splitlines():
            try:
                self.lines.append(json.loads(line))
            except ValueError:
                pass
        return self.lines


def ring_owner(addrs, ip):
    """The heartbeat server the agent's ring picks: 20 CRC-32 points per server,
    the first point above the CRC-32 of the ip, else the lowest."""
    points = sorted((zlib.crc32(f"{r}{a}".encode()), a) for a in addrs for r in range(RING_REPLICAS))
    key = zlib.crc32(ip.encode())
    for value, addr in points:
        if value > key:
            return addr
    return points[0][1]


def ring_skew(servers, agents):
    """Busiest and idlest heartbeat server's share against the mean, for
    `agents` addresses 10.x.y.z on a ring of `servers` addresses 10.255.0.k:6030."""
    addrs = [f"10.255.{k // 250}.{1 + k % 250}:6030" for k in range(servers)]
    points = sorted((zlib.crc32(f"{r}{a}".encode()), a) for a in addrs for r in range(RING_REPLICAS))
    values = [v for v, _ in points]
    import bisect
    load = collections.Counter()
    for i in range(agents):
        ip = f"10.{1 + i // 65536}.{(i // 256) % 256}.{i % 256}"
        at = bisect.bisect_right(values, zlib.crc32(ip.encode()))
        load[points[at % len(points)][1]] += 1
    mean = agents / servers
    return max(load.values()) / mean, min(load[a] for a in addrs) / mean


def agent_ip(i):
    # 127.0.0.2 upwards; past .254 the third octet carries on.
    return f"127.0.{1 + i // 253}.{2 + i % 253}" if i >= 253 else f"127.0.0.{2 + i}"


class Agent:
    def __init__(self, binary, work, i, hosts, wget):
        self.ip = agent_ip(i)
        self.dir = f"{work}/agent{i}"
        os.makedirs(self.dir, exist_ok=True)
        cfg = json.load(open(f"{ROOT}/etc/cfg.example.json"))
        cfg["ip"] = self.ip
        cfg["zk"] = hosts
        cfg["transfer"]["ns"] = TRANSFER_NS
        cfg["heartbeat"]["ns"] = HBS_NS
        cfg["http"]["enabled"] = False
        cfg["plugin"]["wget"] = wget
        cfg["log"]["logdir"] = f"{self.dir}/log"
        cfg["resend"]["datadir"] = f"{self.dir}/data/resend"
        cfg["resend"]["datadirgray"] = f"{self.dir}/data/resendgray"
        self.alive_interval = cfg["heartbeat"]["alive_interval"]
        path = f"{self.dir}/cfg.json"
        json.dump(cfg, open(path, "w"), indent=2)
        self.err = open(f"{self.dir}/stderr", "w+")
        self.proc = subprocess.Popen([binary, "-c", path], cwd=self.dir, stdout=self.err, stderr=self.err)

    def started(self):
        return "start agent success" in open(self.err.name).read()

    def log(self):
        text = ""
        logdir = f"{self.dir}/log"
        for name in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
            if name.endswith(".log"):
                text += open(f"{logdir}/{name}", errors="replace").read()
        return text

    def watch_times(self, path):
        """Wall-clock times of the agent's watch events on `path` ("cat watcher" lines)."""
        times = []
        for m in re.finditer(r"^\[([0-9-]+ [0-9:.]+)\] \[INFO\]cat watcher \{Type:(\w+) State:(\w+) Path:" +
                             re.escape(path) + " ", self.log(), re.M):
            t = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            times.append((t, m.group(2), m.group(3)))
        return times


def proc_reading(pid):
    """(own + reaped children CPU ticks, resident bytes, threads), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14]), int(fields[21]) * PAGE,
            int(fields[17]))


def pss_bytes(pid):
    """Proportional set size: shared pages (the libraries every agent maps) split
    among the processes that map them, so that a sum over processes is what they use."""
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def group_cost(pids, seconds, before, after):
    """CPU as % of one core, total resident and proportional MiB, and threads of a group of processes."""
    ticks = sum(after[p][0] - before[p][0] for p in pids if p in before and p in after)
    rss = sum(after[p][1] for p in pids if p in after)
    pss = sum(pss_bytes(p) for p in pids if p in after)
    threads = sum(after[p][2] for p in pids if p in after)
    return ticks / CLK_TCK / seconds * 100, rss / 1048576, pss / 1048576, threads


def readings(pids):
    return {p: r for p in pids if (r := proc_reading(p)) is not None}


def nan_if_none(x):
    return float("nan") if x is None else x


def mem_available_mib():
    for line in open("/proc/meminfo"):
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) // 1024
    return 0


class VersionServer(http.server.BaseHTTPRequestHandler):
    """The agents' download-address check asks this instead of a real updater."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def count_calls(sinks, since, until):
    """Per sink: {method: calls}, values of accepted batches, and the agents seen per method."""
    out = []
    for sink in sinks:
        calls = collections.Counter()
        values = 0
        ips = collections.defaultdict(set)
        for line in sink.read():
            t = line.get("timeMs", 0) / 1000
            if since <= t < until:
                calls[line["method"]] += 1
                ips[line["method"]].add(line.get("ip", ""))
                if line["method"] == "Update" and line.get("answer") == "ok":
                    values += line.get("values", 0)
        out.append((calls, values, ips))
    return out


def run_fleet(n, args, binaries, out):
    agent_bin, sink_bin = binaries
    need = n * AGENT_MIB_GUESS + 3 * 200 + args.sinks * 40
    if mem_available_mib() < need + 2048:
        out(f"\n== {n} agents: skipped, {mem_available_mib()} MiB available, about {need} needed")
        return None
    work = tempfile.mkdtemp(prefix=f"agent-fleet-{n}-")
    result = {"agents": n}
    ensemble = Ensemble(f"{work}/zk")
    sinks, agents = [], []
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), VersionServer)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    wget = f"http://127.0.0.1:{web.server_address[1]}/api/version"
    try:
        ensemble.start()
        for s in range(args.sinks):
            sinks.append(Sink(sink_bin, work, f"sink{s}", ensemble.hosts))
        out(f"\n== {n} agents, ensemble {ensemble.hosts}, sinks {' '.join(s.addr for s in sinks)}")
        t0 = time.monotonic()
        for i in range(n):
            agents.append(Agent(agent_bin, work, i, ensemble.hosts, wget))
            # A fleet is not started in one instant; 50 a second still makes a burst.
            time.sleep(0.02)
        deadline = time.monotonic() + 120 + n * 0.5
        while not all(a.started() for a in agents):
            if time.monotonic() > deadline:
                out(f"   {sum(not a.started() for a in agents)} agents did not start")
                break
            time.sleep(0.5)
        out(f"   started in {time.monotonic() - t0:.1f} s; sessions {len(ensemble.sessions())}")
        # The first collection cycle and its batch.
        time.sleep(args.warmup)

        # Steady state.
        pids = {"agents": [a.proc.pid for a in agents], "zookeeper": ensemble.pids(),
                "sinks": [s.proc.pid for s in sinks]}
        every = [p for group in pids.values() for p in group]
        m0, r0, w0 = ensemble.mntr(), readings(every), time.time()
        time.sleep(args.steady)
        m1, r1, w1 = ensemble.mntr(), readings(every), time.time()
        span = w1 - w0
        received = m1["zk_packets_received"] - m0["zk_packets_received"]
        sent = m1["zk_packets_sent"] - m0["zk_packets_sent"]
        # The sinks' own sessions (10-s time-out) ping too: a third of their time-out.
        sink_pings = args.sinks * span / (10 / 3)
        agent_requests = (received - sink_pings) / span
        result.update(zk_requests_per_s=received / span, zk_requests_per_agent_s=agent_requests / n,
                      zk_sent_per_s=sent / span, zk_connections=m1["zk_num_alive_connections"],
                      zk_sessions=m1["zk_global_sessions"], zk_watches=m1["zk_watch_count"],
                      zk_znodes=m1["zk_znode_count"])
        out(f"   steady {span:.0f} s: ZooKeeper {received / span:.1f} requests/s received "
            f"({agent_requests / n:.3f} per agent a second after the sinks' pings), {sent / span:.1f} answers/s; "
            f"{m1['zk_num_alive_connections']:.0f} connections, {m1['zk_global_sessions']:.0f} sessions, "
            f"{m1['zk_watch_count']:.0f} watches")
        for group, members in pids.items():
            cpu, rss, pss, threads = group_cost(members, span, r0, r1)
            result[f"{group}_cpu_pct"] = cpu
            result[f"{group}_rss_mib"] = rss
            result[f"{group}_pss_mib"] = pss
            result[f"{group}_threads"] = threads
            per = f" (each {cpu / len(members):.2f} %, {rss / len(members):.1f} MiB resident, "\
                  f"{pss / len(members):.1f} MiB proportional, {threads / len(members):.0f} threads)" if members else ""
            out(f"   {group}: CPU {cpu:.1f} % of a core, {rss:.0f} MiB resident ({pss:.0f} MiB proportional), "
                f"{threads} threads{per}")
        addrs = [s.addr for s in sinks]
        owners = collections.Counter(ring_owner(addrs, a.ip) for a in agents)
        alive_interval = agents[0].alive_interval
        calls = count_calls(sinks, w0, w1)
        result["sinks"] = []
        for sink, (c, values, ips) in zip(sinks, calls):
            predicted = owners[sink.addr] / alive_interval
            row = {"addr": sink.addr, "values_per_s": values / span, "batches_per_s": c["Update"] / span,
                   "alive_per_s": c["HeartbeatAlive"] / span, "alive_predicted_per_s": predicted,
                   "hbs_calls_per_s": (c["HeartbeatAlive"] + c["MonitorItems"] + c["KernelLogConf"] +
                                       c["ReportVersion"]) / span,
                   "transfer_agents": len(ips["Update"]), "ring_agents": owners[sink.addr]}
            result["sinks"].append(row)
            out(f"   sink {sink.addr}: {row['values_per_s']:.1f} values/s in {row['batches_per_s']:.2f} batches/s "
                f"from {row['transfer_agents']} agents; alive {row['alive_per_s']:.2f}/s (ring: "
                f"{owners[sink.addr]} agents, {predicted:.2f}/s); all heartbeat calls {row['hbs_calls_per_s']:.2f}/s")

        # A new sink: every agent's watches on both service nodes fire.
        before = {id(a): len(a.watch_times(TRANSFER_NS)) for a in agents}
        m0 = ensemble.mntr()
        launched_at = time.time()
        newcomer = Sink(sink_bin, work, "sink-new", ensemble.hosts)
        registered_at = time.time()
        sinks.append(newcomer)
        # Requests received, a look every tenth of a second, while the re-reads
        # come in (the agents spread them over up to a few seconds).
        samples = [(launched_at, m0["zk_packets_received"])]
        while time.time() - registered_at < args.fanout_window:
            samples.append((time.time(), ensemble.mntr()["zk_packets_received"]))
            time.sleep(0.1)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if all(len(a.watch_times(TRANSFER_NS)) > before[id(a)] for a in agents):
                break
            time.sleep(1)
        m1 = ensemble.mntr()
        # The busiest half second.
        peak = 0.0
        for i, (t, got) in enumerate(samples):
            later = [(u, g) for u, g in samples[i + 1:] if u - t >= 0.5]
            if later:
                peak = max(peak, (later[0][1] - got) / (later[0][0] - t))
        firsts = []
        missed = 0
        for a in agents:
            events = a.watch_times(TRANSFER_NS)[before[id(a)]:]
            if events:
                firsts.append(events[0][0])
            else:
                missed += 1
        firsts.sort()
        span = time.time() - registered_at
        burst = m1["zk_packets_received"] - m0["zk_packets_received"] - agent_requests * span
        fired = m1["zk_cnt_node_children_watch_count"] - m0["zk_cnt_node_children_watch_count"]
        fanned = m1["zk_sum_node_children_watch_count"] - m0["zk_sum_node_children_watch_count"]
        # The registration lies between the sink's launch and its report: the
        # events are measured from the launch (an upper bound) and from the first event.
        spread = firsts[-1] - firsts[0] if firsts else None
        result.update(fanout_requests=burst, fanout_requests_per_agent=burst / n, fanout_changes=fired,
                      fanout_peak_requests_per_s=peak,
                      fanout_watches_fired=fanned, fanout_spread_s=spread,
                      fanout_last_after_launch_s=firsts[-1] - launched_at if firsts else None,
                      fanout_missed=missed)
        out(f"   new sink {newcomer.addr}: {fanned:.0f} watches fired by {fired:.0f} changes; {n - missed} of {n} "
            f"agents re-read {TRANSFER_NS}, the last {spread or 0:.3f} s after the first "
            f"({(firsts[-1] - launched_at) if firsts else 0:.2f} s after the sink was launched); about {burst:.0f} "
            f"ZooKeeper requests beyond the steady rate ({burst / n:.1f} per agent, both service nodes), "
            f"at most {peak:.0f} a second over half a second")
        # The agents the ring now gives to the newcomer move their alive signals.
        addrs = [s.addr for s in sinks]
        moved = {a.ip for a in agents if ring_owner(addrs, a.ip) == newcomer.addr}
        deadline = time.monotonic() + alive_interval + 20
        seen = set()
        while time.monotonic() < deadline and not moved <= seen:
            seen = {line.get("ip") for line in newcomer.read() if line["method"] == "HeartbeatAlive"}
            time.sleep(1)
        arrivals = {}
        for line in newcomer.read():
            if line["method"] == "HeartbeatAlive":
                arrivals.setdefault(line.get("ip"), line["timeMs"] / 1000 - registered_at)
        transfer_to_new = {line.get("ip") for line in newcomer.read() if line["method"] == "Update"}
        result.update(ring_moved=len(moved), ring_moved_arrived=len(moved & set(arrivals)),
                      ring_moved_last_s=max((arrivals[ip] for ip in moved if ip in arrivals), default=None),
                      ring_unexpected=len(set(arrivals) - moved), transfer_agents_on_new=len(transfer_to_new))
        out(f"   the ring moves {len(moved)} agents to it: {len(moved & set(arrivals))} sent their alive signal "
            f"there, the last {result['ring_moved_last_s'] or 0:.1f} s after the registration; "
            f"{len(set(arrivals) - moved)} others did; {len(transfer_to_new)} agents sent it batches")

        # A restart of the whole ensemble: every server stopped, then all
        # launched together, as after a maintenance or a power loss.
        old = set(ensemble.sessions())
        stopped_at = time.time()
        for i in range(1, len(ensemble.ports) + 1):
            ensemble.run("stop", "-i", str(i))
        down_for = time.time() - stopped_at
        for i in range(1, len(ensemble.ports) + 1):
            subprocess.Popen([f"{ROOT}/scripts/zk-ensemble.sh", "launch", "-d", ensemble.dir, "-i", str(i)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Every quarter second: servers serving, agent sessions, requests
        # received since the servers started (their counters start again).
        timeline = []
        while time.time() - stopped_at < 180:
            serving = sum("Mode:" in four_letter_word(p, "srvr", 1) for p in ensemble.ports)
            sessions = len(set(ensemble.sessions())) if serving else 0
            received = ensemble.mntr()["zk_packets_received"] if serving else 0
            timeline.append((time.time() - stopped_at, serving, sessions, received))
            if serving == len(ensemble.ports) and sessions >= n:
                break
            time.sleep(0.25)
        time.sleep(3)
        ids = set(ensemble.sessions())
        quorum_at = next((t for t, serving, _, _ in timeline if serving >= 2), None)
        recovered = next((t for t, _, sessions, _ in timeline if sessions >= n), None)
        by_second = collections.OrderedDict()
        for t, _, sessions, received in timeline:
            if quorum_at is not None and t >= quorum_at:
                by_second[int(t - quorum_at)] = (sessions, received)
        sessions_rate, requests_rate = [], []
        last = (0, 0)
        for second, now in by_second.items():
            sessions_rate.append(now[0] - last[0])
            requests_rate.append(int(now[1] - last[1]))
            last = now
        expired = sum(1 for a in agents if any(s == "StateExpired" for t, _, s in a.watch_times(TRANSFER_NS)
                                               if t >= stopped_at))
        result.update(restart_down_s=down_for, restart_quorum_after_s=quorum_at,
                      restart_recovered_after_quorum_s=(recovered - quorum_at) if None not in (recovered, quorum_at) else None,
                      restart_sessions_per_s=sessions_rate, restart_requests_per_s=requests_rate,
                      restart_kept=len(ids & old), restart_new=len(ids - old), restart_missing=n - len(ids),
                      restart_expired=expired)
        out(f"   restart: stopping took {down_for:.1f} s, a quorum {nan_if_none(quorum_at):.1f} s after the stop, "
            f"every agent holds a session {nan_if_none(result['restart_recovered_after_quorum_s']):.1f} s "
            f"after the quorum; sessions a second {sessions_rate[:10]}, requests a second {requests_rate[:10]}; "
            f"{len(ids & old)} sessions kept, {len(ids - old)} new, {n - len(ids)} agents without one, "
            f"{expired} agents saw their session expire")
        # Delivery afterwards: every agent's next batch arrives (collectors run each minute).
        after = time.time()
        deadline = time.monotonic() + 75
        while time.monotonic() < deadline:
            got = set()
            for _, _, ips in count_calls(sinks, after, time.time() + 1):
                got |= ips["Update"]
            if len(got) >= n:
                break
            time.sleep(2)
        result["restart_delivering"] = len(got)
        out(f"   after the restart {len(got)} of {n} agents delivered a batch within "
            f"{time.time() - after:.0f} s")
        return result
    finally:
        stop_all([a.proc for a in agents], timeout=60)
        stop_all([s.proc for s in sinks])
        ensemble.stop()
        web.shutdown()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            out(f"   kept {work}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("agents", nargs="*", type=int, default=[50, 100, 200])
    parser.add_argument("--build", default=f"{ROOT}/build")
    parser.add_argument("--sinks", type=int, default=3)
    parser.add_argument("--steady", type=int, default=130, help="seconds of the steady-state window")
    parser.add_argument("--warmup", type=int, default=70, help="seconds between the start and the window")
    parser.add_argument("--fanout-window", type=float, default=6,
                        help="seconds of request sampling after a new sink registers")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--keep", action="store_true", help="keep each fleet's working directory")
    parser.add_argument("--ring", nargs="*", type=int, metavar="SERVERS",
                        help="only print the heartbeat ring's skew for these server counts, for 1,000, 10,000 "
                             "and 100,000 agents, and exit")
    args = parser.parse_args()
    if args.ring is not None:
        for servers in args.ring or [3, 5, 10, 20, 50]:
            row = [f"{servers:3d} servers:"]
            for agents in (1000, 10000, 100000):
                busiest, idlest = ring_skew(servers, agents)
                row.append(f"{agents:6d} agents busiest {busiest:.2f}x idlest {idlest:.2f}x the mean;")
            print(" ".join(row))
        return
    # Absolute: each agent runs in a directory of its own.
    binaries = built(os.path.abspath(args.build), "agent", "tools/transfer-sink")

    def out(text):
        print(text, flush=True)

    results = [r for n in args.agents if (r := run_fleet(n, args, binaries, out)) is not None]
    if args.json:
        json.dump(results, open(args.json, "w"), indent=2)


def on_term(*_):
    # The clean-up in run_fleet must not be cut short by a second signal.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(1)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    main()
