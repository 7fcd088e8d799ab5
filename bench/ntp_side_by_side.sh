#!/bin/bash
# Side by side against the same chronyd over the same window: the spread (standard deviation) of
# the offsets our NTP client reports versus chronyd in client mode. Everything runs in a network
# namespace made here and removed at the end; every chronyd runs with -x (never touches the
# clock). The namespace shares CLOCK_REALTIME, so the true offset is 0 and the spread is error.
#
# Usage: bench/ntp_side_by_side.sh [BUILD_DIR] [SECONDS]   (root; BUILD_DIR holds ntp_probe)
set -euo pipefail

BUILD=${1:-build}
SECS=${2:-60}
PROBE=$(find "$BUILD" -name ntp_probe -type f -perm -u+x | head -n1)
[ -n "$PROBE" ] || { echo "ntp_probe not built in $BUILD (target ntp_probe)" >&2; exit 2; }
. "$(dirname "$0")/side_by_side_lib.sh"
fetch_chronyd
private_namespace qv-ntp-sbs
[ -n "${KEEP_LOG:-}" ] && trap 'cp "$WORK/client/measurements.log" "$KEEP_LOG"; cleanup' EXIT

mkdir -p "$WORK/server" "$WORK/client"
cat > "$WORK/server/chrony.conf" <<CONF
local stratum 8
allow all
cmdport 0
bindaddress 127.0.0.1
pidfile $WORK/server/chronyd.pid
driftfile $WORK/server/drift
CONF
# The client chronyd measures the same server once a second and logs each measurement.
cat > "$WORK/client/chrony.conf" <<CONF
server 127.0.0.1 minpoll 0 maxpoll 0
port 0
cmdport 0
pidfile $WORK/client/chronyd.pid
driftfile $WORK/client/drift
logdir $WORK/client
log measurements
CONF
ip netns exec "$NS" "$CHRONYD" -x -d -u root -f "$WORK/server/chrony.conf" >"$WORK/server/log" 2>&1 &
PIDS+=($!)
sleep 0.5
ip netns exec "$NS" "$CHRONYD" -x -d -u root -f "$WORK/client/chrony.conf" >"$WORK/client/log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS" "$PROBE" 127.0.0.1 "$SECS" 1000 >"$WORK/ours.txt"

# measurements.log: the offset (s) is the column after the score, e.g. "... 1.00 -1.234e-05 ...".
awk '!/^[ =]/ && $3 == "127.0.0.1" { printf "%.0f\n", $12 * 1e9 }' \
  "$WORK/client/measurements.log" >"$WORK/chrony.txt"
awk '{ print $1 }' "$WORK/ours.txt" >"$WORK/ours_offsets.txt"

stats() {  # n mean sd (ns)
  awk '{ s += $1; q += $1 * $1; n++ } END {
         if (n < 2) { print n, 0, 0; exit }
         m = s / n; v = (q - n * m * m) / (n - 1); if (v < 0) v = 0
         printf "%d %.0f %.0f\n", n, m, sqrt(v) }' "$1"
}
read -r n1 m1 s1 < <(stats "$WORK/ours_offsets.txt")
read -r n2 m2 s2 < <(stats "$WORK/chrony.txt")
echo "window ${SECS}s against chronyd -x (local stratum 8) in namespace $NS"
printf "%-18s %6s %12s %12s\n" "client" "n" "mean ns" "stddev ns"
printf "%-18s %6s %12s %12s\n" "quorvane" "$n1" "$m1" "$s1"
printf "%-18s %6s %12s %12s\n" "chronyd -x client" "$n2" "$m2" "$s2"
awk -v a="$s1" -v b="$s2" 'BEGIN { if (b > 0) printf "spread ratio (ours / chronyd): %.2f\n", a / b }'
