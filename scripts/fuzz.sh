#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (every library they link instrumented with ASan and
# UBSan) and runs each for a bounded time, starting from the seeds in fuzz/seeds.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [BUILD_DIR]   (0 seconds: build only)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
dir=${2:-build-fuzz}
jobs=${QV_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
  -DQV_FUZZ=ON -DQV_PCH=OFF -DQV_WERROR=OFF -DQV_BUILD_BENCH=OFF >/dev/null
targets=(config_roundtrip_fuzz http_head_fuzz ssh_key_fuzz ntp_packet_fuzz ptp_header_fuzz ptp_message_fuzz
  ptp_signalling_fuzz)
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

[ "$secs" -gt 0 ] || exit 0
failed=0
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  if "$dir/fuzz/$t" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$dir/$t-" "$corpus" "${seeds[@]}" >"$dir/$t.log" 2>&1; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$dir/$t.log" || tail -n 1 "$dir/$t.log")"
  else
    echo "$t: FAILED"
    tail -n 40 "$dir/$t.log"
    failed=1
  fi
done
exit $failed
