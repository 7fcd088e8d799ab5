#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (every library they link instrumented with ASan and
# UBSan) and runs each for a bounded time, starting from the seeds in fuzz/seeds.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [BUILD_DIR]   (0 seconds: build only)
# A BUILD_DIR already configured as a fuzzing build (QV_FUZZ=ON, as scripts/test.sh makes its
# sanitizer build) is used as it is; any other is configured here.
# QV_JOBS fuzzers run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
dir=${2:-build-fuzz}
jobs=${QV_JOBS:-$(nproc)}

if ! grep -qs '^QV_FUZZ:BOOL=ON$' "$dir/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
    -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$jobs" --target fuzz_all
mapfile -t targets < <(find "$dir/fuzz" -maxdepth 1 -name '*_fuzz' -type f -perm -u+x -printf '%f\n' | sort)

[ "$secs" -gt 0 ] || exit 0
# One fuzzer per job at a time; each writes its own log, read back in order below.
run_one() {
  local t=$1 corpus="$dir/corpus/$1" seeds=()
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  if "$dir/fuzz/$t" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$dir/$t-" "$corpus" "${seeds[@]}" >"$dir/$t.log" 2>&1; then
    echo ok >"$dir/$t.status"
  else
    echo failed >"$dir/$t.status"
  fi
}
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
for t in "${targets[@]}"; do
  if [ "$(cat "$dir/$t.status" 2>/dev/null)" = ok ]; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$dir/$t.log" || tail -n 1 "$dir/$t.log")"
  else
    echo "$t: FAILED"
    tail -n 40 "$dir/$t.log"
    failed=1
  fi
done
exit $failed
