#!/bin/bash
# CPU cost side by side: the agent measuring one NTP source at a 1 s poll (clock adjustment off)
# and a chronyd client doing the same (-x: it never touches the clock), both against one chronyd -x
# server, all inside a network namespace made here and removed at the end. Prints CPU seconds per
# minute of each process and how often its threads went to sleep (a thread that wakes on a timer
# without work shows up as wake-ups). Nothing is installed: chronyd is Debian's package unpacked
# into the peer cache, as the peer tests do.
#
# Usage: bench/agent_cpu_side_by_side.sh [BUILD_DIR] [SECONDS]   (root; BUILD_DIR holds quorvane)
#   THREADS=1 also lists the agent's threads with their CPU time and wake-ups.
set -euo pipefail

BUILD=${1:-build}
SECS=${2:-120}
WARMUP=${WARMUP:-10}
AGENT=$(find "$BUILD" -maxdepth 3 -name quorvane -type f -perm -u+x | head -n1)
[ -n "$AGENT" ] || { echo "quorvane not built in $BUILD (target quorvane)" >&2; exit 2; }
AGENT=$(readlink -f "$AGENT")
. "$(dirname "$0")/side_by_side_lib.sh"
fetch_chronyd
private_namespace qv-cpu-sbs

mkdir -p "$WORK/server" "$WORK/client" "$WORK/agent"
cat > "$WORK/server/chrony.conf" <<CONF
local stratum 8
allow all
cmdport 0
bindaddress 127.0.0.1
pidfile $WORK/server/chronyd.pid
driftfile $WORK/server/drift
CONF
cat > "$WORK/client/chrony.conf" <<CONF
server 127.0.0.1 minpoll 0 maxpoll 0
port 0
cmdport 0
pidfile $WORK/client/chronyd.pid
driftfile $WORK/client/drift
CONF
cat > "$WORK/agent/quorvane.yml" <<CONF
quorvane:
  clock_sync:
    adjust_clock: false
    primary_clocks:
      - protocol: ntp
        ip: 127.0.0.1
        pollinterval: 1s
output.file:
  path: $WORK/agent/events
  filename: quorvane
CONF

# `ip netns exec` execs the program, so $! is the measured process itself.
ip netns exec "$NS" "$CHRONYD" -x -d -u root -f "$WORK/server/chrony.conf" >"$WORK/server/log" 2>&1 &
PIDS+=($!)
sleep 0.5
ip netns exec "$NS" "$CHRONYD" -x -d -u root -f "$WORK/client/chrony.conf" >"$WORK/client/log" 2>&1 &
CLIENT=$!
PIDS+=($CLIENT)
ip netns exec "$NS" "$AGENT" run -c "$WORK/agent/quorvane.yml" --path.home "$WORK/agent" -e \
  >"$WORK/agent/stdout" 2>"$WORK/agent/stderr" &
OURS=$!
PIDS+=($OURS)

# CPU time in ns: the scheduler's run time of every thread (schedstat), far finer than the 10 ms
# ticks of /proc/PID/stat, which a process this quiet barely moves. After the warm-up both
# processes keep their threads for the whole window, so no exited thread's time is missed.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }'; }
alive() { kill -0 "$1" 2>/dev/null || { echo "process $1 ended early; logs in $WORK" >&2; cat "$WORK"/*/stderr "$WORK"/*/log >&2 || true; exit 1; }; }

# One line per thread: id, run time (ns), voluntary context switches.
thread_table() {
  for t in /proc/"$1"/task/*; do
    echo "$(basename "$t") $(awk '{ print $1 }' "$t/schedstat") $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
  done
}

# Start-up (configuration, first exchanges, the TAI bootstrap's 5 s thread) is not the steady
# state measured.
sleep "$WARMUP"
alive "$OURS"; alive "$CLIENT"
thread_table "$OURS" >"$WORK/threads0"
a0=$(cpu_ns "$OURS"); c0=$(cpu_ns "$CLIENT")
aw0=$(wakeups "$OURS"); cw0=$(wakeups "$CLIENT")
t0=$(date +%s.%N)
sleep "$SECS"
alive "$OURS"; alive "$CLIENT"
a1=$(cpu_ns "$OURS"); c1=$(cpu_ns "$CLIENT")
aw1=$(wakeups "$OURS"); cw1=$(wakeups "$CLIENT")
t1=$(date +%s.%N)

if [ -n "${THREADS:-}" ]; then
  echo "agent threads over the window: id, CPU ms, wake-ups"
  join <(sort "$WORK/threads0") <(thread_table "$OURS" | sort) |
    awk '{ printf "  %-8s %8.2f %8d\n", $1, ($4 - $2) / 1e6, $5 - $3 }'
fi

events=$(cat "$WORK"/agent/events/* 2>/dev/null | grep -c '"source"' || true)
awk -v a="$((a1 - a0))" -v c="$((c1 - c0))" -v aw="$((aw1 - aw0))" -v cw="$((cw1 - cw0))" \
    -v t0="$t0" -v t1="$t1" -v ev="$events" 'BEGIN {
  d = t1 - t0; m = d / 60
  printf "window %.0f s, one NTP source at a 1 s poll, chronyd -x server in a namespace\n", d
  printf "%-20s %16s %14s\n", "process", "CPU s / minute", "wake-ups / s"
  printf "%-20s %16.4f %14.1f\n", "quorvane (measure)", a / 1e9 / m, aw / d
  printf "%-20s %16.4f %14.1f\n", "chronyd -x client", c / 1e9 / m, cw / d
  if (c > 0) printf "CPU ratio (quorvane / chronyd): %.2f\n", a / c
  printf "agent source events written: %d\n", ev
}'
