#!/usr/bin/env bash
# Starts or stops a standalone ZooKeeper server (Debian's `zookeeper` package, run
# straight from its jars, no system service) on 127.0.0.1 for local runs and tests.
#
#   scripts/zk-local.sh start [-p PORT] [-d DIR]   prints "127.0.0.1:PORT" when it serves
#   scripts/zk-local.sh stop  [-p PORT]
#   scripts/zk-local.sh status [-p PORT]
#
# PORT defaults to 2181; 0 picks a free one. DIR holds the configuration, the data and
# the server's output; without -d a temporary directory is made, and removed by stop.
# The tests use a running server when AGENT_TEST_ZK names it:
#   export AGENT_TEST_ZK=$(scripts/zk-local.sh start -p 0)
set -euo pipefail

JARS=/usr/share/java/zookeeper.jar:/usr/share/java/log4j-1.2.jar:/usr/share/java/slf4j-log4j12.jar
RUN_DIR=${TMPDIR:-/tmp}

usage() {
  sed -n '5,7p' "$0" | sed 's/^# *//' >&2
  exit 2
}

# Whether something listens on 127.0.0.1:$1.
listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Whether the server at 127.0.0.1:$1 answers "srvr" as serving (a server still
# loading its data answers without "Mode:").
serving() {
  local answer
  answer=$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf srvr >&3 && cat <&3" 2>/dev/null) || true
  [[ $answer == *Mode:* ]]
}

free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! listening "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "zk-local: no free port found" >&2
  exit 1
}

run_file() { echo "$RUN_DIR/agent-zk-local-$1.run"; }

cmd=${1:-}
[ -n "$cmd" ] || usage
shift
port=2181
dir=""
while getopts "p:d:" opt; do
  case $opt in
    p) port=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) usage ;;
  esac
done

case $cmd in
  start)
    [ "$port" = 0 ] && port=$(free_port)
    if listening "$port"; then
      echo "zk-local: 127.0.0.1:$port is already in use" >&2
      exit 1
    fi
    owned=0
    if [ -z "$dir" ]; then
      dir=$(mktemp -d "${TMPDIR:-/tmp}/agent-zk-local-XXXXXX")
      owned=1
    fi
    mkdir -p "$dir/conf" "$dir/data"
    dir=$(cd "$dir" && pwd)
    cat >"$dir/conf/zoo.cfg" <<EOF
tickTime=500
initLimit=10
syncLimit=5
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=*
maxSessionTimeout=60000
EOF
    cat >"$dir/conf/log4j.properties" <<'EOF'
log4j.rootLogger=WARN, CONSOLE
log4j.appender.CONSOLE=org.apache.log4j.ConsoleAppender
log4j.appender.CONSOLE.layout=org.apache.log4j.PatternLayout
log4j.appender.CONSOLE.layout.ConversionPattern=%d{ISO8601} %-5p [%t] %m%n
EOF
    setsid java -Xmx128m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 \
      -cp "$dir/conf:$JARS" org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/conf/zoo.cfg" \
      </dev/null >>"$dir/server.out" 2>&1 &
    pid=$!
    printf '%s\n%s\n%s\n' "$pid" "$dir" "$owned" >"$(run_file "$port")"
    for _ in $(seq 1 300); do
      if serving "$port"; then
        echo "127.0.0.1:$port"
        exit 0
      fi
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      sleep 0.1
    done
    echo "zk-local: the server did not come up; its output:" >&2
    cat "$dir/server.out" >&2 || true
    kill "$pid" 2>/dev/null || true
    rm -f "$(run_file "$port")"
    exit 1
    ;;
  stop)
    file=$(run_file "$port")
    if [ ! -f "$file" ]; then
      echo "zk-local: no server started by this script on port $port" >&2
      exit 1
    fi
    { read -r pid; read -r dir; read -r owned; } <"$file"
    if kill -TERM "$pid" 2>/dev/null; then
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$file"
    if [ "$owned" = 1 ]; then rm -rf "$dir"; fi
    ;;
  status)
    if serving "$port"; then
      echo "127.0.0.1:$port serving"
    else
      echo "127.0.0.1:$port not serving"
      exit 1
    fi
    ;;
  *)
    usage
    ;;
esac
