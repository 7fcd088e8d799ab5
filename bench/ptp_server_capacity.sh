#!/usr/bin/env bash
# Unicast server capacity, side by side: our server port against ptp4l (unicast_listen 1,
# free_running 1, software timestamps), each pinned to one core, loaded by the client simulator
# from a second namespace at one Sync and one Delay_Req/Delay_Resp per client per interval
# (interval 0: one a second), client counts stepped up. Not part of CI; needs root, ptp4l and a
# release build of ptp_capacity_server and ptp_capacity_load:
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
#   cmake --build build-release -j2 --target ptp_capacity_server ptp_capacity_load
#   bash bench/ptp_server_capacity.sh build-release 1000 5000 10000 20000
#
# Settings: QV_CAP_INTERVAL (0), QV_CAP_WINDOW (seconds measured per step, 10),
# QV_CAP_SERVER_CPU (3), QV_CAP_LOAD_CPUS (4-5), QV_CAP_SERVERS ("ours ptp4l").
# The load side's verdict for a step is "ok" when every simulated client holds its Sync and
# Delay_Resp grants, the load side held its rate, Syncs and Delay_Resps arrived at 99 % of the
# rate or more and the p99 turnaround (request sent -> Delay_Resp received, both read on the load
# side) is under 1 ms. The turnaround is the Delay_Resp's send lateness as seen from the wire, the
# same measure for both servers. The lateness of the Syncs against their schedule cannot be seen
# from the wire (a unicast Sync names no client): our server reports it itself, per measured
# window, against the deadline of the tick that sent it ("tick sends"); for ptp4l only the Sync
# rate is observable. A step of ours meets the goal when the load verdict is "ok" and the tick
# sends' p99 is under 1 ms as well. The namespaces, the veth pair and the work directory are
# removed at the end.
set -euo pipefail

BUILD=${1:-build-release}
shift || true
COUNTS=${*:-1000 5000 10000 20000}
INTERVAL=${QV_CAP_INTERVAL:-0}
WINDOW=${QV_CAP_WINDOW:-10}
SERVER_CPU=${QV_CAP_SERVER_CPU:-3}
LOAD_CPUS=${QV_CAP_LOAD_CPUS:-4-5}
SERVERS=${QV_CAP_SERVERS:-ours ptp4l}

SERVER_BIN=$BUILD/bench/ptp_capacity_server
LOAD_BIN=$BUILD/bench/ptp_capacity_load
for b in "$SERVER_BIN" "$LOAD_BIN"; do
  [ -x "$b" ] || { echo "missing $b (build it first)" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (namespaces, ports 319/320)" >&2; exit 2; }

S=qvcap-s-$$
L=qvcap-l-$$
WORK=$(mktemp -d /tmp/qvcap.XXXXXX)
SPID=

cleanup() {
  if [ -n "$SPID" ]; then kill "$SPID" 2>/dev/null || true; wait "$SPID" 2>/dev/null || true; fi
  ip netns del "$S" 2>/dev/null || true
  ip netns del "$L" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$S"
ip netns add "$L"
ip link add qvcaps netns "$S" type veth peer name qvcapl netns "$L"
for ns in "$S" "$L"; do ip netns exec "$ns" ip link set lo up; done
ip netns exec "$S" ip addr add 10.78.0.1/24 dev qvcaps
ip netns exec "$L" ip addr add 10.78.0.2/24 dev qvcapl
ip netns exec "$S" ip link set qvcaps up
ip netns exec "$L" ip link set qvcapl up
ip netns exec "$S" ip route add 224.0.0.0/4 dev qvcaps
ip netns exec "$L" ip route add 224.0.0.0/4 dev qvcapl

rcvbuf_errors() {
  ip netns exec "$1" nstat -az UdpRcvbufErrors 2>/dev/null | awk '/UdpRcvbufErrors/ {print $2}'
}

run_server() {
  local name=$1
  case $name in
    ours)
      ip netns exec "$S" taskset -c "$SERVER_CPU" "$SERVER_BIN" "$INTERVAL" "$INTERVAL" \
        >"$WORK/$name.log" 2>&1 &
      ;;
    ptp4l)
      cat >"$WORK/ptp4l.conf" <<EOF
[global]
time_stamping software
tx_timestamp_timeout 10
free_running 1
network_transport UDPv4
unicast_listen 1
masterOnly 1
priority1 100
domainNumber 0
logAnnounceInterval 1
logSyncInterval $INTERVAL
logMinDelayReqInterval $INTERVAL
uds_address $WORK/ptp4l.sock
EOF
      ip netns exec "$S" taskset -c "$SERVER_CPU" ptp4l -f "$WORK/ptp4l.conf" -i qvcaps -m -q \
        >"$WORK/$name.log" 2>&1 &
      ;;
  esac
  SPID=$!
}

for server in $SERVERS; do
  if [ "$server" = ptp4l ] && ! command -v ptp4l >/dev/null; then
    echo "== ptp4l: not installed, skipped"
    continue
  fi
  echo "== server: $server (core $SERVER_CPU), interval $INTERVAL, window ${WINDOW}s, load on $LOAD_CPUS"
  nstat -n >/dev/null 2>&1 || true
  s0=$(rcvbuf_errors "$S"); l0=$(rcvbuf_errors "$L")
  run_server "$server"
  sleep 1
  signal=
  [ "$server" = ours ] && signal=1
  ip netns exec "$L" env ${signal:+QV_CAP_SIGNAL_SERVER=1} taskset -c "$LOAD_CPUS" "$LOAD_BIN" \
    10.78.0.1 "$INTERVAL" "$SPID" "$WINDOW" $COUNTS || echo "load side failed: $?"
  s1=$(rcvbuf_errors "$S"); l1=$(rcvbuf_errors "$L")
  echo "UdpRcvbufErrors: server side $((${s1:-0} - ${s0:-0})), load side $((${l1:-0} - ${l0:-0}))"
  kill -INT "$SPID" 2>/dev/null || true
  wait "$SPID" 2>/dev/null || true
  SPID=
  if [ "$server" = ours ]; then
    # One line per measured window (the odd lines cover the time between windows), in the order
    # of the counts above.
    echo "our send lateness per window (tick sends against the tick deadline, Delay_Resp against the request's arrival):"
    grep '^window:' "$WORK/$server.log" | awk 'NR % 2 == 0' || true
    grep '^server:' "$WORK/$server.log" || true
  fi
  if [ "$server" = ptp4l ]; then
    echo "ptp4l log (last lines):"
    tail -n 5 "$WORK/$server.log" || true
  fi
done
