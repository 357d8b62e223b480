#!/usr/bin/env bash
# Starts, inspects and stops a ZooKeeper ensemble on 127.0.0.1 (Debian's
# `zookeeper` package, run straight from its jars like scripts/zk-local.sh):
# N servers, each with its own directory DIR/zkI (configuration, data, myid,
# output) and the same server.I lines.
#
#   scripts/zk-ensemble.sh start [-n N] -d DIR       prints "127.0.0.1:P1,...,127.0.0.1:PN" once all serve
#   scripts/zk-ensemble.sh stop -d DIR [-i I]        every server, or server I (SIGTERM)
#   scripts/zk-ensemble.sh kill -d DIR -i I          server I with SIGKILL (a crash)
#   scripts/zk-ensemble.sh launch -d DIR -i I        server I again, waiting until it serves
#   scripts/zk-ensemble.sh status -d DIR             each server's address, pid and mode
#   scripts/zk-ensemble.sh leader -d DIR             the index I of the leader
#
# N defaults to 3; I counts from 1. The ports (client, quorum, election: three
# a server) are picked outside the kernel's ephemeral range, as zk-local.sh
# picks them, and picked anew when a server finds one taken. DIR/ports keeps
# them ("I CLIENT QUORUM ELECTION" a line); stop leaves DIR in place.
set -euo pipefail

JARS=/usr/share/java/zookeeper.jar:/usr/share/java/log4j-1.2.jar:/usr/share/java/slf4j-log4j12.jar
# A loaded machine may need a minute to bring the JVMs up and elect a leader.
WAIT_TENTHS=1200

usage() {
  sed -n '6,11p' "$0" | sed 's/^# *//' >&2
  exit 2
}

four_letter_word() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf $2 >&3 && cat <&3" 2>/dev/null || true
}

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A random port above the privileged ones and outside the ephemeral range.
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

client_port() { awk -v i="$1" '$1 == i { print $2 }' "$dir/ports"; }
servers() { awk '{ print $1 }' "$dir/ports"; }
pid_of() { cat "$dir/zk$1/pid" 2>/dev/null || true; }
running() { local pid; pid=$(pid_of "$1"); [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }

# Whether server I serves (it is a member of a quorum) and keeps its data in
# DIR/zkI: a server of another program at the port would pass for it otherwise.
serves() {
  local port
  port=$(client_port "$1")
  [[ $(four_letter_word "$port" srvr) == *Mode:* ]] &&
    [[ $(four_letter_word "$port" conf) == *"dataDir=$dir/zk$1/data/"* ]]
}

mode() {
  four_letter_word "$(client_port "$1")" srvr | sed -n 's/^Mode: //p'
}

write_configs() {
  local i
  for i in $(servers); do
    {
      echo "tickTime=500"
      echo "initLimit=20"
      echo "syncLimit=10"
      echo "dataDir=$dir/zk$i/data"
      echo "clientPort=$(client_port "$i")"
      echo "clientPortAddress=127.0.0.1"
      echo "admin.enableServer=false"
      echo "4lw.commands.whitelist=*"
      echo "maxSessionTimeout=60000"
      # On loopback every client comes from 127.0.0.1: the default limit of 60
      # connections per client address would turn a simulated fleet away.
      echo "maxClientCnxns=0"
      awk '{ printf "server.%s=127.0.0.1:%s:%s\n", $1, $3, $4 }' "$dir/ports"
    } >"$dir/zk$i/conf/zoo.cfg"
  done
}

launch() {
  local i=$1
  setsid java -Xmx${ZK_HEAP:-128m} -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Dzookeeper.log.dir="$dir/zk$i" \
    -cp "$dir/zk$i/conf:$JARS" org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/zk$i/conf/zoo.cfg" \
    </dev/null >>"$dir/zk$i/server.out" 2>&1 &
  echo $! >"$dir/zk$i/pid"
}

stop_one() {
  local i=$1 signal=$2 pid
  pid=$(pid_of "$i")
  [ -n "$pid" ] || return 0
  if kill "-$signal" "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/zk$i/pid"
}

# Waits until every running server serves; 1 when one reports a port taken,
# 2 when the wait ends without that.
wait_serving() {
  local i all
  for _ in $(seq 1 "$WAIT_TENTHS"); do
    all=1
    for i in $(servers); do
      if grep -q "Address already in use" "$dir/zk$i/server.out" 2>/dev/null; then return 1; fi
      if running "$i" && ! serves "$i"; then all=0; fi
    done
    [ "$all" = 1 ] && return 0
    sleep 0.1
  done
  return 2
}

connect_string() {
  local i hosts=""
  for i in $(servers); do hosts="$hosts${hosts:+,}127.0.0.1:$(client_port "$i")"; done
  echo "$hosts"
}

cmd=${1:-}
[ -n "$cmd" ] || usage
shift
n=3
dir=""
index=""
while getopts "n:d:i:" opt; do
  case $opt in
    n) n=$OPTARG ;;
    d) dir=$OPTARG ;;
    i) index=$OPTARG ;;
    *) usage ;;
  esac
done
[ -n "$dir" ] || usage
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

case $cmd in
  start)
    for i in $(seq 1 "$n"); do
      mkdir -p "$dir/zk$i/conf" "$dir/zk$i/data"
      echo "$i" >"$dir/zk$i/data/myid"
      cat >"$dir/zk$i/conf/log4j.properties" <<'EOF'
log4j.rootLogger=WARN, CONSOLE
log4j.appender.CONSOLE=org.apache.log4j.ConsoleAppender
log4j.appender.CONSOLE.layout=org.apache.log4j.PatternLayout
log4j.appender.CONSOLE.layout.ConversionPattern=%d{ISO8601} %-5p [%t] %m%n
EOF
    done
    for _ in $(seq 1 10); do
      : >"$dir/ports"
      used=" "
      for i in $(seq 1 "$n"); do
        ports=""
        for _ in 1 2 3; do
          p=$(pick_port)
          while [[ $used == *" $p "* ]] || listening "$p"; do p=$(pick_port); done
          used="$used$p "
          ports="$ports $p"
        done
        echo "$i$ports" >>"$dir/ports"
      done
      write_configs
      for i in $(servers); do
        : >"$dir/zk$i/server.out"
        launch "$i"
      done
      status=0
      wait_serving || status=$?
      if [ "$status" = 0 ]; then
        connect_string
        exit 0
      fi
      for i in $(servers); do stop_one "$i" TERM; done
      [ "$status" = 1 ] || break
    done
    echo "zk-ensemble: the ensemble did not form; the servers' output:" >&2
    for i in $(servers); do
      echo "--- zk$i" >&2
      cat "$dir/zk$i/server.out" >&2 || true
    done
    exit 1
    ;;
  stop)
    if [ -n "$index" ]; then
      stop_one "$index" TERM
    else
      for i in $(servers); do stop_one "$i" TERM; done
    fi
    ;;
  kill)
    [ -n "$index" ] || usage
    stop_one "$index" KILL
    ;;
  launch)
    [ -n "$index" ] || usage
    running "$index" || launch "$index"
    wait_serving || {
      echo "zk-ensemble: server $index does not serve" >&2
      exit 1
    }
    ;;
  status)
    for i in $(servers); do
      echo "$i 127.0.0.1:$(client_port "$i") pid=$(pid_of "$i") mode=$(mode "$i")"
    done
    ;;
  leader)
    for i in $(servers); do
      if [ "$(mode "$i")" = leader ]; then
        echo "$i"
        exit 0
      fi
    done
    exit 1
    ;;
  *)
    usage
    ;;
esac
