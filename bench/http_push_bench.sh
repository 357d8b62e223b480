#!/usr/bin/env bash
# Measures the push endpoint "/api/update" against a Prometheus Pushgateway on
# the same machine: both receive a 10-metric push over loopback from wrk, the
# agent forwarding each push to a transfer-sink over gRPC. Prints requests per
# second and the 99th-percentile latency of each. Everything runs on 127.0.0.1
# and stops at the end; about 40 seconds.
#   bench/http_push_bench.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}

for tool in wrk prometheus-pushgateway; do
  command -v "$tool" >/dev/null || { echo "$tool missing: apt-get install wrk prometheus-pushgateway" >&2; exit 1; }
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target agent transfer-sink >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/zk-local.sh" stop -p "$zk_port" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; exit 1; }

zk_port=$(free_port)
sink_port=$(free_port)
agent_port=$(free_port)
gateway_port=$(free_port)

zk=$(scripts/zk-local.sh start -p "$zk_port" -d "$work/zk")
build/tools/transfer-sink --port "$sink_port" >"$work/sink.log" 2>&1 &
pids+=($!)
wait_port "$sink_port"

python3 - "$root/etc/cfg.example.json" "$work/cfg.json" "$zk" "$sink_port" "$agent_port" "$work" <<'PY'
import json, sys
src, dst, zk, sink, port, work = sys.argv[1:]
cfg = json.load(open(src))
cfg["zk"] = zk
cfg["transfer"]["addr"] = "127.0.0.1:" + sink
cfg["heartbeat"]["enabled"] = False
cfg["http"]["listen_port"] = int(port)
cfg["log"]["logdir"] = work + "/log"
cfg["log"]["loglevel"] = "ERROR"
cfg["resend"]["datadir"] = work + "/data"
cfg["resend"]["datadirgray"] = work + "/datagray"
json.dump(cfg, open(dst, "w"))
PY
(cd "$work" && exec "$root/build/agent" -c "$work/cfg.json" >"$work/agent.out" 2>&1) &
pids+=($!)
wait_port "$agent_port"

prometheus-pushgateway --web.listen-address="127.0.0.1:$gateway_port" --log.level=error >"$work/gateway.log" 2>&1 &
pids+=($!)
wait_port "$gateway_port"

now=$(date +%s)
python3 - "$work" "$now" <<'PY'
import json, sys
work, now = sys.argv[1], int(sys.argv[2])
values = [{"Metric": "bench.push.value%d" % i, "Endpoint": "bench-host", "Tags": "idx=%d" % i,
           "Value": 1.5 + i, "Timestamp": now, "MetricType": "gauge", "Frequency": 60} for i in range(10)]
text = "".join('bench_push_value%d{idx="%d"} %s\n' % (i, i, 1.5 + i) for i in range(10))
def lua(body, ctype, method):
    return ('wrk.method = "%s"\nwrk.body = %s\nwrk.headers["Content-Type"] = "%s"\n'
            % (method, json.dumps(body), ctype))
open(work + "/update.lua", "w").write(lua(json.dumps(values), "application/json", "POST"))
open(work + "/gateway.lua", "w").write(lua(text, "text/plain; version=0.0.4", "POST"))
PY

run() {  # name url script
  local out
  out=$(wrk -t2 -c${CONNS:-16} -d"${seconds}s" --latency -s "$3" "$2")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-28s %10s req/s   p99 %8s   non-2xx %s\n' "$1" "$rps" "$p99" "${non2xx:-0}"
}

echo "10-metric push, wrk -t2 -c${CONNS:-16}, ${seconds}s each, $(nproc) cores"
run "agent /api/update" "http://127.0.0.1:$agent_port/api/update" "$work/update.lua"
run "pushgateway /metrics/job" "http://127.0.0.1:$gateway_port/metrics/job/bench/instance/bench-host" "$work/gateway.lua"
