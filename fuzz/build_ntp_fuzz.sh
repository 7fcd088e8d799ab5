#!/bin/bash
# Builds and optionally runs the NTP reply fuzzer with clang's libFuzzer, ASan and UBSan.
# Usage: fuzz/build_ntp_fuzz.sh [OUT_DIR] [SECONDS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$ROOT/build-fuzz}
mkdir -p "$OUT"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT/src" "$ROOT/fuzz/ntp_packet_fuzz.cc" \
  "$ROOT/src/clocksync/clients/ntp/packet.cc" "$ROOT/src/clocksync/clients/ntp/client.cc" \
  -lfmt -o "$OUT/ntp_packet_fuzz"
if [ "${2:-0}" -gt 0 ]; then
  mkdir -p "$OUT/ntp_corpus"
  "$OUT/ntp_packet_fuzz" -max_total_time="$2" -max_len=256 "$OUT/ntp_corpus"
fi
