#!/usr/bin/env bash
# Load test of the HTTP status server: wrk with 50 connections for 10 s against /status on
# loopback, served by the fixture server (12 time sources, peer identities, a 6-row master table).
#   bench/http_status_wrk.sh [build-dir]      (default: ./build)
# Prints wrk's report and fails when the rate is below 5,000 requests/s.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
MIN_RATE=5000

command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target http_status_fixture_server >/dev/null
SERVER="$BUILD/tests/peers/http_server/http_status_fixture_server"

WORK="$(mktemp -d)"
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" 0 >"$WORK/out" 2>"$WORK/err" &
PID=$!
for _ in $(seq 1 200); do
  grep -q '^port=' "$WORK/out" && break
  sleep 0.05
done
PORT="$(sed -n 's/^port=\([0-9]*\)$/\1/p' "$WORK/out")"
[ -n "$PORT" ] || { echo "fixture server did not start: $(cat "$WORK/err")" >&2; exit 1; }

URL="http://127.0.0.1:$PORT/status"
curl -sS -o /dev/null -w 'status %{http_code}, %{size_download} bytes per answer\n' "$URL"
wrk -t4 -c50 -d10s --latency "$URL" | tee "$WORK/wrk"

RATE="$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$WORK/wrk")"
ERRORS="$(grep -c 'Non-2xx\|Socket errors' "$WORK/wrk" || true)"
echo "rate: $RATE requests/s (target >= $MIN_RATE)"
[ "$ERRORS" -eq 0 ] || { echo "wrk reported errors" >&2; exit 1; }
[ "$RATE" -ge "$MIN_RATE" ]
