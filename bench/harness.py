"""Pieces shared by the measurement scripts: free ports, a look at a process through
/proc, a local ZooKeeper, and reading the agent's own exposition."""

import os
import re
import signal
import socket
import subprocess
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    """Waits until something accepts connections on 127.0.0.1:`port`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() >= deadline:
                raise SystemExit(f"nothing listens on 127.0.0.1:{port} after {timeout} s")
            time.sleep(0.1)


def built(build, *names):
    paths = [os.path.join(build, n) for n in names]
    for p in paths:
        if not os.access(p, os.X_OK):
            raise SystemExit(f"{p} is not built: run scripts/test.sh or scripts/run.sh first")
    return paths


class Reading:
    """One look at a process: CPU ticks (own and reaped children), resident bytes,
    threads, open descriptors and voluntary wake-ups summed over its live threads."""

    def __init__(self, pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # fields[0] is the state, field 3 of the file.
        self.own = int(fields[11]) + int(fields[12])
        self.children = int(fields[13]) + int(fields[14])
        self.threads = int(fields[17])
        self.rss = int(fields[21]) * PAGE
        self.fds = len(os.listdir(f"/proc/{pid}/fd"))
        self.wakeups = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            self.wakeups += int(line.split()[1])
            except OSError:
                pass  # a thread that ended between the listing and the read
        self.at = time.monotonic()


def cost_between(first, last):
    """CPU as % of one core (own, and own + reaped children) and voluntary
    wake-ups a second between two readings of one process."""
    seconds = last.at - first.at
    own = (last.own - first.own) / CLK_TCK / seconds * 100
    total = (last.own + last.children - first.own - first.children) / CLK_TCK / seconds * 100
    return own, total, (last.wakeups - first.wakeups) / seconds


def mib(n):
    return f"{n / 1048576:.1f}"


class LocalZooKeeper:
    """A standalone ZooKeeper on a free loopback port, data kept in `directory`
    so that it can be stopped and started again with its sessions."""

    def __init__(self, directory):
        self.directory = directory
        self.port = 0
        self.hosts = ""

    def start(self):
        out = subprocess.run([f"{ROOT}/scripts/zk-local.sh", "start", "-p", str(self.port), "-d", self.directory],
                             check=True, capture_output=True, text=True).stdout.strip()
        self.hosts = out
        self.port = int(out.rsplit(":", 1)[1])
        return out

    def stop(self):
        if self.port:
            subprocess.run([f"{ROOT}/scripts/zk-local.sh", "stop", "-p", str(self.port)], capture_output=True)


def exposition(http_port):
    """The agent's /api/metrics as {name{labels}: value}."""
    text = urllib.request.urlopen(f"http://127.0.0.1:{http_port}/api/metrics", timeout=5).read().decode()
    samples = {}
    for line in text.splitlines():
        m = re.match(r"([a-zA-Z_:][\w:]*(?:\{[^}]*\})?) (\S+)$", line)
        if m:
            samples[m.group(1)] = float(m.group(2))
    return samples


def total(samples, name):
    """Sum of every sample of the family `name`, whatever its labels."""
    return sum(v for k, v in samples.items() if k == name or k.startswith(name + "{"))


def stop_all(procs, timeout=30):
    """SIGTERM to every process still running, newest first, then wait for each;
    one that outlasts `timeout` seconds is killed."""
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
