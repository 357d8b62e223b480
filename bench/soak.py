#!/usr/bin/env python3
"""A bounded soak of the agent on a local stack, with one transfer outage and one
ZooKeeper restart, accounting for every value.

For --minutes (default 10) the agent collects every group at 5-second intervals
(with a watched process, a watched port and a kernel-log keyword, so that every
group produces), while a pusher sends 10 numeric values per request to
"/api/update" at a steady rate. In the middle the transfer-sink refuses every
Update for --outage seconds (default 60), and ZooKeeper is stopped and started
again once. At the end the pusher stops, the agent is left to resend what it
spilled (spill files are split every 60 s for this), and is then stopped (it spills what is still queued).

Report: resident memory, open descriptors and threads at start (after a 30-second
warm-up) and end; values
produced by the collectors and pushed (accepted by the agent), delivered to the
sink, redelivered, spilled and resent (the agent's own counters), left
on disk at the stop, and lost (produced but neither delivered nor left on disk).

    bench/soak.py [--minutes 10] [--outage 60] [--push-rate 20] [--build build]

Not part of the test command. Needs the agent and transfer-sink built.
"""

import argparse
import collections
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

from harness import ROOT, LocalZooKeeper, Reading, built, exposition, free_port, mib, stop_all, total

INTERVAL = 5
SPLIT_SECONDS = 60
WARM_UP_SECONDS = 30


def agent_config(work, zk, http_port, transfer_ns, heartbeat_ns):
    with open(f"{ROOT}/etc/cfg.example.json") as f:
        cfg = json.load(f)
    cfg["ip"] = "127.0.0.1"
    cfg["zk"] = zk
    cfg["transfer"]["ns"] = transfer_ns
    cfg["heartbeat"]["ns"] = heartbeat_ns
    cfg["http"]["listen_port"] = http_port
    cfg["interval"] = {k: INTERVAL for k in cfg["interval"]}
    cfg["log"]["logdir"] = f"{work}/agent/log"
    cfg["resend"]["datadir"] = f"{work}/agent/data/resend"
    cfg["resend"]["datadirgray"] = f"{work}/agent/data/resendgray"
    # Spill files become eligible for resending once older than this, so the outage's
    # backlog comes back within the run.
    cfg["resend"]["splittime"] = SPLIT_SECONDS
    cfg["monitor"] = {"processes": [{"name": "transfer-sink", "type": 1}], "ports": [http_port],
                      "klog": [{"name": "Out of memory", "shortname": "OOM"}]}
    os.makedirs(f"{work}/agent", exist_ok=True)
    path = f"{work}/agent/cfg.json"
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    return path


def value_key(v):
    value = v.get("Value", 0.0)
    if isinstance(value, (int, float)):
        value = repr(float(value))
    return f'{v.get("Metric", "")}|{v.get("Tags", "")}|{v.get("Endpoint", "")}@{v.get("Timestamp", 0)}={value}'


class Pusher:
    """Pushes 10 numeric values a request; each value is unique by its sequence tag."""

    def __init__(self, http_port, rate):
        self.url = f"http://127.0.0.1:{http_port}/api/update"
        self.rate = rate
        self.accepted = set()
        self.refused = 0
        self.errors = collections.Counter()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        seq = 0
        period = 1.0 / self.rate
        next_at = time.monotonic()
        while not self.stop.is_set():
            now = int(time.time())
            body = [{"Metric": "soak.push", "Endpoint": "soak-pusher", "Tags": f"seq={seq + i}", "Value": seq + i,
                     "Timestamp": now, "MetricType": "gauge", "Frequency": INTERVAL} for i in range(10)]
            seq += 10
            request = urllib.request.Request(self.url, data=json.dumps(body).encode(),
                                             headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(request, timeout=10) as answer:
                    if answer.read() == b"success":
                        self.accepted.update(value_key(v) for v in body)
            except urllib.error.HTTPError as e:
                self.refused += len(body)
                self.errors[e.code] += 1
            except OSError as e:
                self.refused += len(body)
                self.errors[type(e).__name__] += 1
            next_at += period
            self.stop.wait(max(0.0, next_at - time.monotonic()))


def thread_names(pid):
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:
            pass
    return names


def spill_lines(work):
    count = 0
    for path in glob.glob(f"{work}/agent/data/**/*", recursive=True):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                count += sum(1 for line in f if line.strip())
    return count


def sink_values(record):
    """Per value key: how often it arrived in all, and the most it arrived within one
    call. A collector may produce the same value twice in one cycle (identical metric,
    tags, timestamp and value); those arrive together, so only arrivals beyond the
    largest count within one call are redeliveries."""
    arrived, most_in_one_call = collections.Counter(), collections.Counter()
    with open(record) as f:
        for line in f:
            try:
                call = json.loads(line)
            except ValueError:
                continue
            if call.get("method") != "Update" or call.get("answer") != "ok":
                continue
            in_call = collections.Counter(value_key(v) for v in call.get("request", {}).get("MetricValues", []))
            arrived.update(in_call)
            for key, n in in_call.items():
                most_in_one_call[key] = max(most_in_one_call[key], n)
    return arrived, most_in_one_call


def wait_drained(http_port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = exposition(http_port)
        if total(s, "agent_spill_backlog_files") == 0 and total(s, "agent_queue_length") == 0:
            return True
        time.sleep(1)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--outage", type=float, default=60)
    parser.add_argument("--push-rate", type=float, default=20, help="requests per second")
    parser.add_argument("--build", default=f"{ROOT}/build")
    args = parser.parse_args()
    agent_bin, sink_bin = built(args.build, "agent", "tools/transfer-sink")

    work = tempfile.mkdtemp(prefix="agent-soak-")
    zookeeper = LocalZooKeeper(f"{work}/zk")
    procs = []
    pusher = None
    try:
        zk = zookeeper.start()
        http_port = free_port()
        transfer_ns, heartbeat_ns = "/soak/transfer", "/soak/hbs"
        record, control = f"{work}/sink.jsonl", f"{work}/sink.control"
        sink = subprocess.Popen([sink_bin, "--port", "0", "--record", record, "--record-values", "--control", control,
                                 "--zk", zk, "--register", transfer_ns, "--register", heartbeat_ns],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sink)
        time.sleep(1)
        agent = subprocess.Popen([agent_bin, "-c", agent_config(work, zk, http_port, transfer_ns, heartbeat_ns)],
                                 cwd=f"{work}/agent", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)
        for _ in range(100):
            try:
                exposition(http_port)
                break
            except OSError:
                time.sleep(0.2)
        pusher = Pusher(http_port, args.push_rate)
        pusher.thread.start()
        # Threads and buffers are created as the first cycles and pushes need them;
        # the start figures are taken once that has settled.
        time.sleep(WARM_UP_SECONDS)
        start, start_threads = Reading(agent.pid), thread_names(agent.pid)

        length = args.minutes * 60
        began = time.monotonic()
        outage_at, zk_restart_at = length / 2 - args.outage / 2, length * 0.8
        events = []

        def at(offset):
            time.sleep(max(0.0, began + offset - time.monotonic()))

        at(outage_at)
        with open(control, "w") as f:
            f.write("fail Update\n")
        events.append(f"{time.monotonic() - began:6.0f} s  sink refuses Update for {args.outage:g} s")
        at(outage_at + args.outage)
        os.remove(control)
        events.append(f"{time.monotonic() - began:6.0f} s  sink answers again")
        at(zk_restart_at)
        zookeeper.stop()
        events.append(f"{time.monotonic() - began:6.0f} s  ZooKeeper stopped")
        time.sleep(10)
        zookeeper.start()
        events.append(f"{time.monotonic() - began:6.0f} s  ZooKeeper started again")
        at(length)
        pusher.stop.set()
        pusher.thread.join()
        drained = wait_drained(http_port, SPLIT_SECONDS + 120)
        end, end_threads = Reading(agent.pid), thread_names(agent.pid)
        counters = exposition(http_port)
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=60)
        procs.remove(agent)

        arrived, produced_per_key = sink_values(record)
        pushed_delivered = sum(1 for k in pusher.accepted if k in arrived)
        collected_keys = [k for k in arrived if not k.startswith("soak.push|")]
        collected_delivered = sum(produced_per_key[k] for k in collected_keys)
        produced_twice = sum(produced_per_key[k] - 1 for k in collected_keys)
        redelivered = {k: arrived[k] - produced_per_key[k] for k in arrived if arrived[k] > produced_per_key[k]}
        left_on_disk = spill_lines(work)
        produced = int(total(counters, "agent_values_produced_total"))

        print("\nevents:")
        print("\n".join(events))
        print(f"\n{'':<12} {'RSS MiB':>8} {'fds':>5} {'threads':>8}")
        print(f"{'start':<12} {mib(start.rss):>8} {start.fds:>5} {start.threads:>8}")
        print(f"{'end':<12} {mib(end.rss):>8} {end.fds:>5} {end.threads:>8}")
        grown = {n: f"{start_threads[n]}->{c}" for n, c in end_threads.items() if c != start_threads[n]}
        if grown:
            print(f"threads by name that changed: {grown}")
        print("\nvalues:")
        print(f"  collected (agent_values_produced_total)   {produced}")
        print(f"  collected, delivered                      {collected_delivered}"
              f" (of which {produced_twice} identical twins produced in the same cycle)")
        print(f"  pushed and accepted / delivered           {len(pusher.accepted)} / {pushed_delivered}")
        print(f"  pushes refused (values)                   {pusher.refused} {dict(pusher.errors)}")
        print(f"  spilled / resent (agent counters)         {int(total(counters, 'agent_values_spilled_total'))}"
              f" / {int(total(counters, 'agent_values_resent_total'))}")
        print(f"  redelivered (at-least-once duplicates)    {sum(redelivered.values())}")
        for key in list(redelivered)[:5]:
            print(f"    +{redelivered[key]} x {key}")
        print(f"  left on disk at the stop                  {left_on_disk}")
        print(f"  spill backlog drained before the stop     {'yes' if drained else 'NO'}")
        lost_collected = produced - collected_delivered - left_on_disk
        lost_pushed = len(pusher.accepted) - pushed_delivered
        print(f"  lost: collected {lost_collected}, pushed {lost_pushed}")
        print("  (values collected between the last reading of the counters and the stop are spilled at the"
              " stop and show as left on disk, so a small negative 'lost' is that window)")
    finally:
        if pusher:
            pusher.stop.set()
        stop_all(procs)
        zookeeper.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
