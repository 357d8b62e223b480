#!/bin/bash
# Run by deb_package_test.sh inside the copy of the machine: installs the
# package, checks what it laid out, runs the agent as its unit runs it (as the
# system user with the unit's capabilities, through setpriv) and compares that
# run with a root run on the same host, then removes and purges.
#
# usage: deb_chroot_checks.sh PACKAGE.deb
set -uo pipefail

deb=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
owner_mode() { stat -c '%U:%G %a' "$1" 2>/dev/null; }

echo "== dpkg -i"
if ! dpkg -i "$deb" >/tmp/install.log 2>&1; then
  cat /tmp/install.log
  echo "FAIL: dpkg -i"
  exit 1
fi
grep -i 'warning' /tmp/install.log && fail "the installation warns"

check "the program under /usr/lib/orvane-agent" test -x /usr/lib/orvane-agent/bin/agent
check "the agent for a shell" test -x /usr/sbin/orvane-agent
check "the default configuration path is the conffile" \
  test /usr/lib/orvane-agent/etc/cfg.json -ef /etc/orvane-agent/cfg.json
check "the conffile is registered" \
  bash -c "dpkg-query -W -f='\${Conffiles}' orvane-agent | grep -q '^ /etc/orvane-agent/cfg.json '"
check "the system user" bash -c 'getent passwd orvane-agent | grep -q ":/var/lib/orvane-agent:/usr/sbin/nologin$"'
check "the log directory is the user's" test "$(owner_mode /var/log/orvane-agent)" = "orvane-agent:orvane-agent 750"
check "the state directory is the user's" test "$(owner_mode /var/lib/orvane-agent)" = "orvane-agent:orvane-agent 750"
check "the configuration is readable by the agent only" \
  test "$(owner_mode /etc/orvane-agent/cfg.json)" = "root:orvane-agent 640"
check "the manual page" test -s /usr/share/man/man8/agent.8.gz
check "copyright and changelog" test -s /usr/share/doc/orvane-agent/copyright -a -s /usr/share/doc/orvane-agent/changelog.gz
check "the configuration leaves ip and zk to the site" \
  grep -qE '^  "ip": "",$' /etc/orvane-agent/cfg.json
check "version, commit, build date, compiler" \
  bash -c "orvane-agent --version | grep -qE '^commit [0-9a-f]{40}$'"

unit=/lib/systemd/system/orvane-agent.service
setting() { sed -n "s/^$1=//p" "$unit"; }
check "the unit documents the manual page" test "$(setting Documentation)" = "man:agent(8)"
check "the unit reloads with SIGHUP" test "$(setting ExecReload)" = "/bin/kill -HUP \$MAINPID"
check "the unit checks first" test "$(setting ExecStartPre)" = "$(setting ExecStart | sed 's/ -c / -t -c /')"
check "the unit restarts on failure" test "$(setting Restart)" = on-failure
if command -v systemd-analyze >/dev/null; then
  # systemd's own reading: every key and value valid, the programs and the
  # manual page there (faults go to standard error, the status stays 0).
  systemd-analyze verify "$unit" >/tmp/verify.out 2>&1
  check "systemd accepts the unit" test ! -s /tmp/verify.out || cat /tmp/verify.out
fi

# The unit's own settings, as setpriv options: its user and group, its
# ambient capabilities and bounding set, no new privileges.
user=$(setting User)
group=$(setting Group)
caps() { setting "$1" | tr ' ' '\n' | sed -n 's/^CAP_\(.*\)/+\L\1/p' | paste -sd, -; }
ambient=$(caps AmbientCapabilities)
bounding=$(caps CapabilityBoundingSet)
as_unit() {
  setpriv --reuid="$user" --regid="$group" --init-groups --inh-caps="-all,$ambient" --ambient-caps="$ambient" \
    --bounding-set="-all,$bounding" --no-new-privs "$@"
}
read -r -a exec_start <<<"$(setting ExecStart)"
read -r -a exec_start_pre <<<"$(setting ExecStartPre)"

echo "== -t as the unit runs it"
as_unit "${exec_start_pre[@]}" >/tmp/check.out 2>&1
status=$?
check "the shipped configuration is refused until zk is set" test "$status" = 1
check "-t says what to set" grep -q '^error: "zk": not set' /tmp/check.out

# The site's settings: a fixed address (nothing is dialled by -once) and a
# ZooKeeper; a process of another user with known descriptors, watched by
# the monitor section.
sed -i -e 's/^  "ip": "",$/  "ip": "10.0.0.1",/' -e 's/^  "zk": "",$/  "zk": "127.0.0.1:1",/' \
  -e 's/"processes": \[\],/"processes": [{"name": "1000.4321", "type": 2}],/' /etc/orvane-agent/cfg.json
setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c 'exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null; exec sleep 1000.4321' &
holder=$!
as_unit "${exec_start_pre[@]}" >/tmp/check.out 2>&1
check "-t passes once the site is set" test $? = 0
grep -v '^ok' /tmp/check.out | grep 'error' && cat /tmp/check.out

echo "== -once as the unit runs it, and as root"
# The metric names of a run, but for the updater's ("sys.host.agentupdate.*"),
# which come only while a process of that other program runs: that depends on
# the moment, not on the user.
metrics() { grep -o '"Metric":"[^"]*"' "$1" | grep -v '"sys.host.agentupdate\.' | sort -u; }
held_fds() { grep '"Metric":"sys.host.process.open.file"' "$1" | grep -o '"Value":[0-9]*'; }
as_unit "${exec_start[@]}" -once >/tmp/unit.out 2>/tmp/unit.err
check "the unit's run ends 0" test $? = 0
# Without the capability: what the unit's comment says goes missing.
setpriv --reuid="$user" --regid="$group" --init-groups --inh-caps=-all --bounding-set=-all --no-new-privs \
  "${exec_start[@]}" -once >/tmp/bare.out 2>/dev/null
# Root last: its log lines go to the file the agent's user made.
"${exec_start[@]}" -once >/tmp/root.out 2>/tmp/root.err
check "the root run ends 0" test $? = 0
kill "$holder"
check "the same metrics as root" diff <(metrics /tmp/root.out) <(metrics /tmp/unit.out)
check "the same process count as root" \
  diff <(grep -c '"Metric":"sys.host.process.alive"' /tmp/root.out) <(grep -c '"Metric":"sys.host.process.alive"' /tmp/unit.out)
check "the other user's process: its descriptors counted as root counts them" \
  test -n "$(held_fds /tmp/root.out)" -a "$(held_fds /tmp/unit.out)" = "$(held_fds /tmp/root.out)"
check "without CAP_DAC_READ_SEARCH they are missing" test -z "$(held_fds /tmp/bare.out)"
check "the log files stay the agent's" bash -c \
  "test -z \"\$(find /var/log/orvane-agent /var/lib/orvane-agent ! -user orvane-agent)\""

echo "== remove"
mkdir -p /var/lib/orvane-agent/resend
echo spilled >/var/lib/orvane-agent/resend/batch
if ! dpkg -r orvane-agent >/tmp/remove.log 2>&1; then
  cat /tmp/remove.log
  fail "dpkg -r"
fi
check "the program is gone" test ! -e /usr/lib/orvane-agent/bin/agent -a ! -e /lib/systemd/system/orvane-agent.service
check "the edited configuration stays" grep -q '"ip": "10.0.0.1"' /etc/orvane-agent/cfg.json
check "logs and spilled values stay" test -d /var/log/orvane-agent -a -s /var/lib/orvane-agent/resend/batch

echo "== purge"
if ! dpkg -P orvane-agent >/tmp/purge.log 2>&1; then
  cat /tmp/purge.log
  fail "dpkg -P"
fi
check "the configuration is gone" test ! -e /etc/orvane-agent
check "the logs are gone" test ! -e /var/log/orvane-agent
check "the spilled values are gone" test ! -e /var/lib/orvane-agent
check "dpkg knows the package no more" bash -c '! dpkg-query -W orvane-agent >/dev/null 2>&1'

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
