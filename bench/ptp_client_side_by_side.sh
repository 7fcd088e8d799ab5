#!/bin/bash
# Side by side against the same ptp4l master over equal links: the spread of the offsets our PTP
# client reports (monitor-only agent, clock adjustment off) versus a ptp4l slave (free_running 1,
# measure-only). A hub namespace holds a bridge; namespace m runs the ptp4l master, c1 our agent,
# c2 the ptp4l slave, each on its own veth to the bridge. All namespaces share CLOCK_REALTIME, so
# the true offset is 0 and every offset is error. Not part of CI.
#
# Usage: bench/ptp_client_side_by_side.sh [BUILD_DIR] [SECONDS] [LOG_SYNC_INTERVAL]   (root)
#   MODE=multicast|hybrid|unicast (default multicast); LOAD=1 keeps one core of the clients busy;
#   SKIP=seconds left out at the start (default 30: warm-up and the first delay estimates);
#   FILTER=off switches our outlier filter off; KEEP=dir keeps the logs.
set -euo pipefail

BUILD=${1:-build-release}
SECS=${2:-600}
INTERVAL=${3:--4}
MODE=${MODE:-multicast}
SKIP=${SKIP:-30}
AGENT=$(find "$BUILD" -maxdepth 3 -name quorvane -type f -perm -u+x | head -n1)
[ -n "$AGENT" ] || { echo "quorvane not built in $BUILD (target quorvane)" >&2; exit 2; }
command -v ptp4l >/dev/null || { echo "ptp4l missing" >&2; exit 2; }

TAG=qvsbs$$
WORK=$(mktemp -d /tmp/qv-ptp-sbs.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  for n in m c1 c2 hub; do ip netns del "$TAG$n" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && cp -r "$WORK" "$KEEP"
  rm -rf "$WORK"
}
trap cleanup EXIT

# The hub's bridge floods multicast (no snooping), so every port sees the master's traffic.
ip netns add "${TAG}hub"
ip -n "${TAG}hub" link add br0 type bridge mcast_snooping 0
ip -n "${TAG}hub" link set br0 up
declare -A ADDR=([m]=10.78.0.1 [c1]=10.78.0.2 [c2]=10.78.0.3)
for n in m c1 c2; do
  ns=$TAG$n
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "v$n$$" netns "$ns" type veth peer name "h$n$$" netns "${TAG}hub"
  ip -n "${TAG}hub" link set "h$n$$" master br0 up
  ip -n "$ns" addr add "${ADDR[$n]}/24" dev "v$n$$"
  ip -n "$ns" link set "v$n$$" up
  ip -n "$ns" route add 224.0.0.0/4 dev "v$n$$"
done

ptp4l_conf() {  # role file: the common measure-only, software-timestamp settings
  cat >"$2" <<CONF
[global]
time_stamping software
tx_timestamp_timeout 10
free_running 1
network_transport UDPv4
logAnnounceInterval 0
logSyncInterval $INTERVAL
logMinDelayReqInterval $INTERVAL
summary_interval $INTERVAL
uds_address $WORK/$1.sock
CONF
}

ptp4l_conf m "$WORK/m.conf"
cat >>"$WORK/m.conf" <<CONF
priority1 1
masterOnly 1
CONF
ptp4l_conf c2 "$WORK/c2.conf"
# Free running, ptp4l prints one offset per frequency-estimation interval (2^n s): one a second,
# as many as our monitor-only client reports (one full exchange a second, the partial Syncs in
# between are not published).
printf 'slaveOnly 1\nfreq_est_interval 0\n' >>"$WORK/c2.conf"

SOURCE_EXTRA=""
case "$MODE" in
  multicast) ;;
  hybrid)
    echo "hybrid_e2e 1" >>"$WORK/m.conf"
    echo "hybrid_e2e 1" >>"$WORK/c2.conf"
    SOURCE_EXTRA="        hybrid_e2e: true"
    ;;
  unicast)
    printf 'unicast_listen 1\ninhibit_multicast_service 1\n' >>"$WORK/m.conf"
    cat >>"$WORK/c2.conf" <<CONF
[unicast_master_table]
table_id 1
logQueryInterval 2
UDPv4 ${ADDR[m]}
[vc2$$]
unicast_master_table 1
CONF
    SOURCE_EXTRA="        unicast_master_table: [${ADDR[m]}]"
    ;;
  *) echo "MODE is multicast, hybrid or unicast" >&2; exit 2 ;;
esac

mkdir -p "$WORK/agent"
# FILTER=off publishes every exchange: with the outlier filter on (the default) exchanges whose
# path delay falls outside the filter's bounds are not published, and under load that is most.
STEERING=""
[ "${FILTER:-on}" = off ] && STEERING="    advanced:
      steering:
        outlier_filter_enabled: false"
cat >"$WORK/agent/quorvane.yml" <<CONF
quorvane:
  clock_sync:
    adjust_clock: false
$STEERING
    primary_clocks:
      - protocol: ptp
        domain: 0
        sync_interval: $INTERVAL
        delayrequest_interval: $INTERVAL
        monitor_only: true
$SOURCE_EXTRA
output.file:
  path: $WORK/agent/events
  filename: quorvane
CONF

ip netns exec "${TAG}m" ptp4l -f "$WORK/m.conf" -i "vm$$" -m >"$WORK/m.log" 2>&1 &
PIDS+=($!)
sleep 2
CLIENT_CPU=""
if [ -n "${LOAD:-}" ]; then
  # One core busy, shared by both clients: the cost of user-space timestamps under load.
  CLIENT_CPU="taskset -c 3"
  taskset -c 3 bash -c 'while :; do :; done' &
  PIDS+=($!)
fi
ip netns exec "${TAG}c2" $CLIENT_CPU ptp4l -f "$WORK/c2.conf" -i "vc2$$" -m >"$WORK/c2.log" 2>&1 &
PIDS+=($!)
ip netns exec "${TAG}c1" $CLIENT_CPU "$AGENT" run -c "$WORK/agent/quorvane.yml" \
  --path.home "$WORK/agent" -e >"$WORK/agent.log" 2>&1 &
PIDS+=($!)
START=$(date +%s.%N)
sleep "$SECS"
kill "${PIDS[@]:1}" 2>/dev/null || true
sleep 1

# The controller's once-a-second warning for a port whose queue overflowed.
DROPS=$(grep -c "could not keep up" "$WORK/agent.log" || true)
RCV1=$(ip netns exec "${TAG}c1" nstat -az UdpRcvbufErrors 2>/dev/null | awk '$1=="UdpRcvbufErrors"{print $2}')
RCV2=$(ip netns exec "${TAG}c2" nstat -az UdpRcvbufErrors 2>/dev/null | awk '$1=="UdpRcvbufErrors"{print $2}')

python3 - "$WORK" "$SKIP" "$START" "$SECS" "$INTERVAL" "$MODE" "${LOAD:-0}" "$DROPS" \
  "${RCV1:-?}" "${RCV2:-?}" <<'PY'
import glob, json, math, re, statistics, sys
work, skip, start, secs, interval, mode, load, drops, rcv1, rcv2 = sys.argv[1:]
skip = float(skip)

def stats(xs):
    if len(xs) < 2:
        return None
    med = statistics.median(xs)
    mad = statistics.median(abs(x - med) for x in xs)
    mags = sorted(abs(x) for x in xs)
    p99 = mags[min(len(mags) - 1, int(math.ceil(0.99 * len(mags))) - 1)]
    # Robust sd: the median absolute deviation scaled to a normal distribution's sd.
    return dict(n=len(xs), mean=statistics.fmean(xs), sd=statistics.stdev(xs),
                rsd=1.4826 * mad, p99=p99, max=mags[-1])

# Ours: the time-source events in file order; the first SKIP seconds of them are left out by
# their share of the run (the events carry no monotonic time).
ours = []
for path in sorted(glob.glob(f"{work}/agent/events/**/*", recursive=True)):
    try:
        lines = open(path).read().splitlines()
    except (IsADirectoryError, UnicodeDecodeError):
        continue
    for line in lines:
        try:
            j = json.loads(line)
        except ValueError:
            continue
        s = j.get("clock_sync", {}).get("source")
        if isinstance(s, dict) and "offset" in s and s.get("oneway_delay", 0) != 0:
            ours.append((s["offset"], s["oneway_delay"]))
cut = int(len(ours) * skip / float(secs))
ours = ours[cut:]

# ptp4l: "master offset <ns> s<state> freq <ppb> path delay <ns>"; its offset is local minus
# master, ours master minus local: the spreads compare, the means have opposite signs.
theirs = []
rx = re.compile(r"\[(\d+\.\d+)\].*master offset\s+(-?\d+)\s+s\d+\s+freq\s+[-+]?\d+\s+path delay\s+(-?\d+)")
t0 = None
for line in open(f"{work}/c2.log"):
    m = rx.search(line)
    if not m:
        continue
    t = float(m.group(1))
    t0 = t if t0 is None else t0
    if t - t0 >= skip:
        theirs.append((int(m.group(2)), int(m.group(3))))

def row(name, xs):
    s = stats(xs)
    if s is None:
        return f"{name:<22} (no samples)"
    return (f"{name:<22} {s['n']:>7} {s['mean']:>10.0f} {s['sd']:>9.0f} {s['rsd']:>9.0f}"
            f" {s['p99']:>9.0f} {s['max']:>9.0f}")

print(f"ptp side by side: mode {mode}, logSyncInterval {interval}, {secs} s "
      f"(first {skip:.0f} s left out), load {'one core busy' if load != '0' else 'idle'}")
print(f"{'':<22} {'n':>7} {'mean ns':>10} {'sd ns':>9} {'rsd ns':>9} {'p99|x|':>9} {'max|x|':>9}")
print(row("ours offset", [o for o, _ in ours]))
print(row("ptp4l offset", [o for o, _ in theirs]))
print(row("ours path delay", [d for _, d in ours]))
print(row("ptp4l path delay", [d for _, d in theirs]))
a, b = stats([o for o, _ in ours]), stats([o for o, _ in theirs])
if a and b and b["sd"] > 0 and b["rsd"] > 0:
    print(f"offset spread ratio (ours / ptp4l): sd {a['sd'] / b['sd']:.2f}, "
          f"robust sd {a['rsd'] / b['rsd']:.2f}  (goal <= 0.8)")
print(f"our queue-drop warnings: {drops}; UdpRcvbufErrors ours {rcv1}, ptp4l {rcv2}")
PY
