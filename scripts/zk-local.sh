#!/usr/bin/env bash
# Starts or stops a standalone ZooKeeper server (Debian's `zookeeper` package, run
# straight from its jars, no system service) on 127.0.0.1 for local runs and tests.
#
#   scripts/zk-local.sh start [-p PORT] [-d DIR]   prints "127.0.0.1:PORT" when it serves
#   scripts/zk-local.sh stop  [-p PORT | -d DIR]
#   scripts/zk-local.sh status [-p PORT]
#
# PORT defaults to 2181; 0 picks a free one outside the kernel's ephemeral port range
# (another pick when the server cannot bind it). DIR holds the configuration, the data
# and the server's output; without -d a temporary directory is made, and removed by
# stop. The address is printed once the server answering there is this one.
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
  [[ $(four_letter_word "$1" srvr) == *Mode:* ]]
}

# Prints the whole answer of the server at 127.0.0.1:$1 to the four-letter
# word $2 ("" when none comes).
four_letter_word() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf $2 >&3 && cat <&3" 2>/dev/null || true
}

# Whether the server answering at 127.0.0.1:$1 is the one whose data
# directory is $2: a server that lost the race for the port to another one
# would otherwise pass for it until it exits.
ours() {
  [[ $(four_letter_word "$1" conf) == *"dataDir=$2/"* ]]
}

# A random port above the privileged ones and outside the kernel's ephemeral
# range: no port the system hands out to a bind of port 0 or to an outgoing
# connection can take it while ZooKeeper, which must be told its port, starts.
pick_port() {
  local low=32768 high=60999 below above pick
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  below=$((low - 1024))
  above=$((65535 - high))
  pick=$(((RANDOM * 32768 + RANDOM) % (below + above)))
  if [ "$pick" -lt "$below" ]; then
    echo $((1024 + pick))
  else
    echo $((high + 1 + pick - below))
  fi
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
    picked=0
    if [ "$port" = 0 ]; then
      picked=1
    elif listening "$port"; then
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
    cat >"$dir/conf/log4j.properties" <<'EOF'
log4j.rootLogger=WARN, CONSOLE
log4j.appender.CONSOLE=org.apache.log4j.ConsoleAppender
log4j.appender.CONSOLE.layout=org.apache.log4j.PatternLayout
log4j.appender.CONSOLE.layout.ConversionPattern=%d{ISO8601} %-5p [%t] %m%n
EOF
    # A picked port that another program holds makes the server fail to
    # bind: then another pick. A port given with -p gets one try.
    for _ in $(seq 1 20); do
      if [ "$picked" = 1 ]; then
        port=$(pick_port)
        if listening "$port"; then continue; fi
      fi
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
      : >"$dir/server.out"
      setsid java -Xmx128m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 \
        -cp "$dir/conf:$JARS" org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/conf/zoo.cfg" \
        </dev/null >>"$dir/server.out" 2>&1 &
      pid=$!
      printf '%s\n%s\n%s\n' "$pid" "$dir" "$owned" >"$(run_file "$port")"
      in_use=0
      # A loaded machine may need a minute to bring the JVM up.
      for _ in $(seq 1 600); do
        if grep -q "Address already in use" "$dir/server.out" 2>/dev/null; then
          in_use=1
          break
        fi
        if ours "$port" "$dir/data" && serving "$port"; then
          echo "127.0.0.1:$port"
          exit 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then break; fi
        sleep 0.1
      done
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      rm -f "$(run_file "$port")"
      if [ "$in_use" = 0 ] || [ "$picked" = 0 ]; then break; fi
    done
    echo "zk-local: the server did not come up; its output:" >&2
    cat "$dir/server.out" >&2 || true
    if [ "$owned" = 1 ]; then rm -rf "$dir"; fi
    exit 1
    ;;
  stop)
    file=$(run_file "$port")
    if [ -n "$dir" ]; then
      # The server keeping its data in DIR, whatever port it got.
      dir=$(cd "$dir" 2>/dev/null && pwd) || dir=/nonexistent
      file=""
      for f in "$RUN_DIR"/agent-zk-local-*.run; do
        if [ -f "$f" ] && [ "$(sed -n 2p "$f")" = "$dir" ]; then file=$f; fi
      done
    fi
    if [ ! -f "$file" ]; then
      echo "zk-local: no server started by this script on port $port${dir:+ with $dir}" >&2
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
