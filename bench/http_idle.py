#!/usr/bin/env python3
"""The local API under many idle connections and under a slowloris.

Runs the built agent with the example configuration's intervals and the HTTP API on a port
of the system's choice ("listen_port" 0, read off its start-up line), against a local
ZooKeeper when one can be started (the agent runs without one too: its name-service calls
fail and it goes on). Then, everything on 127.0.0.1:

1. baseline: the agent's CPU over --baseline seconds with no connection open;
2. idle: --connections connections opened and left silent, the agent's CPU (whole process
   and its "http" loop thread) and wake-ups over --seconds, with resident memory and threads
   before and after;
3. slowloris: --connections connections that each send a request head one byte every
   --trickle seconds (a connection the agent closes is opened again), beside a normal caller
   that asks for "/api/version" on a new connection twice a second; its latency (median, 99th
   percentile, worst) and its failures over --seconds.

Targets: idle under 0.5 % of a core above the baseline; the normal caller answered within
100 ms throughout.

    bench/http_idle.py [--build build] [--connections 1000] [--seconds 60] [--baseline 30]
"""

import argparse
import json
import os
import re
import resource
import selectors
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from harness import CLK_TCK, ROOT, LocalZooKeeper, Reading, built, cost_between, mib, stop_all

# Enough descriptors for the connections, here and in the agent.
DESCRIPTORS = 8192
# The most connections this script opens, whatever it is asked for.
MOST_CONNECTIONS = 2000


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = DESCRIPTORS if hard == resource.RLIM_INFINITY else min(DESCRIPTORS, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def agent_config(work, zk):
    with open(f"{ROOT}/etc/cfg.example.json") as f:
        cfg = json.load(f)
    cfg["zk"] = zk
    cfg["http"]["enabled"] = True
    cfg["http"]["listen_port"] = 0
    cfg["log"]["logdir"] = f"{work}/log"
    cfg["resend"]["datadir"] = f"{work}/data/resend"
    cfg["resend"]["datadirgray"] = f"{work}/data/resendgray"
    path = f"{work}/cfg.json"
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    return path


def api_port(stderr_path, proc, timeout=30):
    """The port of the agent's start-up line "http listening [127.0.0.1:PORT]"."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(stderr_path) as f:
            m = re.search(r"http listening \[127\.0\.0\.1:(\d+)", f.read())
        if m:
            return int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    with open(stderr_path) as f:
        raise SystemExit("the agent did not start its API:\n" + f.read())


def thread_ticks(pid, name):
    """CPU ticks and voluntary wake-ups of the agent's threads called `name`."""
    ticks = switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
            if text[text.index("(") + 1:text.rindex(")")] != name:
                continue
            fields = text.rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                switches += next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
        except (OSError, StopIteration):
            continue
    return ticks, switches


def measure(pid, seconds):
    first, loop_first = Reading(pid), thread_ticks(pid, "http")
    time.sleep(seconds)
    last, loop_last = Reading(pid), thread_ticks(pid, "http")
    own, _, wakeups = cost_between(first, last)
    elapsed = last.at - first.at
    loop_cpu = (loop_last[0] - loop_first[0]) / CLK_TCK / elapsed * 100
    loop_wakeups = (loop_last[1] - loop_first[1]) / elapsed
    return own, wakeups, loop_cpu, loop_wakeups, last


def get_version(port):
    """Milliseconds for one GET /api/version on a new connection; None on failure."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return None
    if not answer.startswith(b"HTTP/1.1 200"):
        return None
    return (time.monotonic() - start) * 1000


class Slowloris:
    """`count` connections, each sending one byte of a never-ending head every `trickle`
    seconds; one the agent closes is opened again. Runs until stop() or `limit` seconds."""

    HEAD = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"

    def __init__(self, port, count, trickle, limit):
        self.port, self.count, self.trickle, self.limit = port, count, trickle, limit
        self.closed_by_agent = 0
        self.reopened = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _open(self, sel, conns, i):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        conns[i] = [s, 0, time.monotonic() + self.trickle * i / self.count]

    def _run(self):
        sel = selectors.DefaultSelector()
        conns = {}
        for i in range(self.count):
            self._open(sel, conns, i)
        end = time.monotonic() + self.limit
        while not self._stop.is_set() and time.monotonic() < end:
            for key, _ in sel.select(timeout=0.05):
                i = key.data
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:  # closed by the agent
                    self.closed_by_agent += 1
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self._open(sel, conns, i)
                    self.reopened += 1
            now = time.monotonic()
            for i, c in conns.items():
                if c[2] > now:
                    continue
                s, sent, _ = c
                byte = self.HEAD[sent:sent + 1] if sent < len(self.HEAD) else b"X"
                try:
                    s.send(byte)
                    c[1] += 1
                except OSError:
                    pass  # seen as closed on the next select
                c[2] = now + self.trickle
        for c in conns.values():
            c[0].close()
        sel.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=f"{ROOT}/build")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--baseline", type=float, default=30)
    parser.add_argument("--trickle", type=float, default=3, help="seconds between two bytes of a slow head")
    args = parser.parse_args()
    count = min(args.connections, MOST_CONNECTIONS)

    (agent_bin,) = built(args.build, "agent")
    raise_descriptor_limit()
    work = tempfile.mkdtemp(prefix="agent-http-idle-")
    zk = LocalZooKeeper(f"{work}/zk")
    try:
        zk_hosts = zk.start()
    except (OSError, subprocess.CalledProcessError):
        zk_hosts = "127.0.0.1:9"  # nothing there: the agent's name-service calls fail
    procs = []
    idle = []
    try:
        err_path = f"{work}/agent.stderr"
        with open(err_path, "w") as err:
            agent = subprocess.Popen([agent_bin, "-c", agent_config(work, zk_hosts)], cwd=work,
                                     stdout=subprocess.DEVNULL, stderr=err)
        procs.append(agent)
        port = api_port(err_path, agent)
        print(f"agent       pid {agent.pid}, API on 127.0.0.1:{port}, ZooKeeper {zk_hosts}")
        time.sleep(5)  # the first collection cycles

        base_cpu, base_wakeups, base_loop, base_loop_wakeups, before = measure(agent.pid, args.baseline)
        print(f"baseline    {args.baseline:.0f} s, no connection: CPU {base_cpu:.2f} % of a core, "
              f"{base_wakeups:.1f} wake-ups/s; http loop thread {base_loop:.2f} %, {base_loop_wakeups:.2f} wake-ups/s")

        for _ in range(count):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        latency = get_version(port)
        opened = Reading(agent.pid)
        cpu, wakeups, loop_cpu, loop_wakeups, after = measure(agent.pid, args.seconds)
        still = sum(1 for s in idle if _open_socket(s))
        print(f"idle        {count} connections, {args.seconds:.0f} s: CPU {cpu:.2f} % of a core "
              f"({cpu - base_cpu:+.2f} over the baseline), {wakeups:.1f} wake-ups/s; "
              f"http loop thread {loop_cpu:.2f} %, {loop_wakeups:.2f} wake-ups/s")
        beside = f"{latency:.1f} ms" if latency is not None else "failed"
        print(f"            resident {mib(before.rss)} MiB before, {mib(opened.rss)} MiB with the connections, "
              f"{mib(after.rss)} MiB at the end; threads {before.threads} -> {after.threads}; "
              f"{still} of {count} still open (the idle deadline is 60 s); a request beside them: {beside}")
        print(f"            target: under 0.5 % of a core over the baseline: "
              f"{'met' if cpu - base_cpu < 0.5 else 'MISSED'}")
        for s in idle:
            s.close()
        idle = []
        time.sleep(1)

        loris = Slowloris(port, count, args.trickle, args.seconds + 30)
        loris.start()
        time.sleep(min(5.0, args.trickle * 2))  # every connection has begun its head
        latencies, failures = [], 0
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            ms = get_version(port)
            if ms is None:
                failures += 1
            else:
                latencies.append(ms)
            time.sleep(0.5)
        loris.stop()
        if latencies:
            latencies.sort()
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
            print(f"slowloris   {count} connections, a byte each every {args.trickle:g} s, {args.seconds:.0f} s: "
                  f"normal caller {len(latencies)} answers, median {statistics.median(latencies):.1f} ms, "
                  f"p99 {p99:.1f} ms, worst {latencies[-1]:.1f} ms, {failures} failed; "
                  f"{loris.closed_by_agent} slow connections closed by the agent (head deadline 10 s)")
            print(f"            target: every answer within 100 ms: "
                  f"{'met' if failures == 0 and latencies[-1] < 100 else 'MISSED'}")
        else:
            print(f"slowloris   the normal caller got no answer ({failures} failures)")
        if agent.poll() is not None:
            print(f"the agent ended with status {agent.returncode}")
    finally:
        for s in idle:
            s.close()
        stop_all(procs)
        zk.stop()


def _open_socket(s):
    """Whether the agent still holds `s` open (no end of stream waiting on it)."""
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
