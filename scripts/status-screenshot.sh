#!/bin/sh
# Renders the status page in headless Chromium and saves a screenshot
# (default docs/status-page.png). The page reads a fixture "/status/data": an
# agent that has run for an hour on a busy host, with a batch job half an hour
# ago and a four-minute transfer outage that went to the spill. A fixture
# rather than a live agent, so the picture shows a full hour and comes out the
# same on every run. Needs python3 and chromium (scripts/setup.sh).
#
#   scripts/status-screenshot.sh [OUT.png]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/docs/status-page.png}
case $out in /*) ;; *) out=$(pwd)/$out ;; esac
dir=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/site/status"
cp "$root/src/http/status_page.html" "$dir/site/status.html"
python3 - "$dir/site/status/data" <<'PY'
import json, math, random, sys

random.seed(7)
now = 1_797_000_435                      # 14:47:15 UTC, 15 s into a minute
end = now // 60 * 60
start = end - 3600
version = "5.4.2"

def wave(i, base, amp, period):
    return base + amp * math.sin(2 * math.pi * i / period)

history = []
for i in range(60):
    batch = 25 <= i < 37                 # a batch job: CPU, disk and load climb
    outage = 44 <= i < 48                # the transfer cluster did not answer
    cpu = wave(i, 24, 6, 17) + random.uniform(-4, 4) + (48 if batch else 0)
    load = max(0.2, cpu / 100 * 4 + random.uniform(-0.3, 0.3))
    disk = (62 if batch else 9) + random.uniform(-5, 8)
    net = (wave(i, 3.2, 1.1, 23) + random.uniform(-0.4, 0.4)) * 2**20
    mem = 54 + i * 0.06 + (5 if batch else 0) + random.uniform(-0.4, 0.4)
    produced = 3200 + random.randint(-60, 60)
    queue = random.randint(0, 40)
    delivered, failed, spilled = produced, 0, 0
    if outage:
        delivered, failed, spilled, queue = 0, produced, produced, 900 + random.randint(0, 200)
    elif 48 <= i < 52:                   # the spill resent alongside the live values
        delivered = produced + 3200
    history.append({
        "minute": start + i * 60, "delivered": delivered, "failed": failed, "spilled": spilled, "queueLen": queue,
        "host": {"cpuBusyPercent": round(cpu, 2), "memUsedPercent": round(mem, 2), "load1": round(load, 2),
                 "diskUtilPercent": round(disk, 2), "disk": "nvme0n1", "netBytesPerSecond": round(net),
                 "iface": "eth0"}})
history[12] = None                       # the agent was stopped for a minute

groups = [("funcs.PortMetrics", 60, 31), ("funcs.IOStatsMetrics", 60, 16), ("funcs.Top", 60, 40),
          ("funcs.LoadAvgMetrics", 60, 3), ("funcs.MemMetrics", 60, 8), ("funcs.CpuMetrics", 10, 121),
          ("funcs.NetMetrics", 60, 24), ("funcs.DfMetrics", 60, 48), ("funcs.AgentMetrics", 60, 6),
          ("funcs.ProcessPercent", 60, 2), ("funcs.AgentAddrResolution", 60, 1), ("funcs.AgentRetry", 60, 2),
          ("funcs.FilledDataMetrics", 60, 1), ("funcs.KernelLog", 60, 0), ("funcs.OpenFileNum", 60, 2)]
data = {
    "now": now,
    "agent": {"version": version, "commitNo": "f3cf634", "ip": "10.20.3.14", "hostname": "web-07"},
    "servers": {
        "transfer": {"name": "transferns", "ns": "/ns/transfer", "addr": "", "pooled": {"10.20.0.5:8433": 2},
                     "instances": ["10.20.0.5:8433", "10.20.0.6:8433"]},
        "heartbeat": {"name": "heartbeatns", "ns": "/ns/heartbeat", "pooled": {"10.20.0.9:8434": 1},
                      "instances": ["10.20.0.9:8434"], "inUse": "10.20.0.9:8434"}},
    "groups": [{"name": n, "interval": p, "lastCycle": now - (k * 7) % p, "values": v,
                "latencyMs": 3 + (k * 13) % 40} for k, (n, p, v) in enumerate(groups)],
    "queue": {"length": history[-1]["queueLen"], "blockedProducers": 0},
    "clusters": [{"name": "primary", "backoff": {"active": False, "start": start + 44 * 60, "seconds": 240},
                  "spill": {"dir": "/var/lib/agent/spill", "files": 0, "bytes": 0}}],
    "totals": {"produced": 191840, "delivered": 191720, "failed": 12850, "spilled": 12850, "resent": 12850,
               "expired": 0},
    "host": history[-1]["host"],
    "history": history,
}
with open(sys.argv[1], "w") as f:
    json.dump(data, f)
PY

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$dir/site" >"$dir/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 50); do
  port=$(sed -n 's/.* port \([0-9][0-9]*\) .*/\1/p' "$dir/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the fixture server did not start:" >&2; cat "$dir/server.log" >&2; exit 1; }

TZ=UTC chromium --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$dir/profile" --window-size=1280,2000 --virtual-time-budget=5000 \
  --screenshot="$out" "http://127.0.0.1:$port/status.html" 2>"$dir/chromium.log" ||
  { cat "$dir/chromium.log" >&2; exit 1; }
echo "$out"
