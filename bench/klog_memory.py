#!/usr/bin/env python3
"""Resident memory of the agent before and after its kernel-log follower reads one very
long line.

The agent runs on a host root of its own whose /var/log/messages holds one short kernel
line; a keyword row comes from the configuration's "monitor" section, so the follower
starts at once. Once the agent has settled, one kernel line of --line-mib MiB (default
64) is appended; when the follower has handled it (the progress file moves on), the
agent is given a few seconds and its resident memory is read again. The agent is then
restarted, which reads the whole file again from its start, and measured once more.

    bench/klog_memory.py [--line-mib 64] [--build build]

Not part of the test command. Needs the agent built; starts a ZooKeeper of its own
(the name service of the agent finds nothing there, which this measurement does not
need: what it cannot send is spilled under the work directory).
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

from harness import ROOT, LocalZooKeeper, Reading, built, mib, stop_all

SETTLE_SECONDS = 5


def kernel_line(message):
    return time.strftime("%b %e %H:%M:%S") + " benchhost kernel: [  12.345678] " + message + "\n"


def agent_config(work, zk, root):
    with open(f"{ROOT}/etc/cfg.example.json") as f:
        cfg = json.load(f)
    cfg["ip"] = "127.0.0.1"
    cfg["zk"] = zk
    cfg["transfer"]["ns"] = "/klog-bench/transfer"
    cfg["heartbeat"]["ns"] = "/klog-bench/hbs"
    cfg["http"]["enabled"] = False
    cfg["path"] = {"rootfs": root}
    cfg["log"]["logdir"] = f"{work}/log"
    cfg["resend"]["datadir"] = f"{work}/data/resend"
    cfg["resend"]["datadirgray"] = f"{work}/data/resendgray"
    cfg["monitor"] = {"klog": [{"name": "Out of memory", "shortname": "OOM"}]}
    path = f"{work}/cfg.json"
    with open(path, "w") as f:
        json.dump(cfg, f)
    return path


def record_time(work):
    try:
        with open(f"{work}/log/kernel.record") as f:
            return f.read().split(" ")[0]
    except OSError:
        return ""


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise SystemExit(f"gave up waiting for {what} after {timeout} s")
        time.sleep(0.2)


def start(agent, config, work):
    proc = subprocess.Popen([agent, "-c", config], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: record_time(work) != "", 60, "the follower to handle the first line")
    time.sleep(SETTLE_SECONDS)
    return proc


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--line-mib", type=int, default=64)
    parser.add_argument("--build", default=f"{ROOT}/build")
    args = parser.parse_args()
    (agent,) = built(args.build, "agent")

    work = tempfile.mkdtemp(prefix="klog-memory-")
    zk = LocalZooKeeper(f"{work}/zk")
    procs = []
    try:
        hosts = zk.start()
        root = f"{work}/host"
        os.makedirs(f"{root}/var/log")
        messages = f"{root}/var/log/messages"
        with open(messages, "w") as f:
            f.write(kernel_line("usb 1-1: new device"))
        config = agent_config(work, hosts, root)

        procs.append(start(agent, config, work))
        before = Reading(procs[-1].pid).rss
        # The progress file holds whole seconds: wait for the next one, so that the long
        # line's time moves it on.
        first = record_time(work)
        time.sleep(1.1)
        with open(messages, "a") as f:
            f.write(kernel_line("x" * (args.line_mib << 20)))
        wait_for(lambda: record_time(work) != first, 120, "the follower to handle the long line")
        time.sleep(SETTLE_SECONDS)
        after = Reading(procs[-1].pid).rss
        stop_all(procs)
        procs.clear()

        procs.append(start(agent, config, work))
        restarted = Reading(procs[-1].pid).rss
        print(f"resident MiB: before the line {mib(before)}, after it {mib(after)}, "
              f"after a restart that reads it again {mib(restarted)}")
    finally:
        stop_all(procs)
        zk.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
