#!/usr/bin/env bash
# Builds Quorvane and runs the whole test suite, sized for a two-core CI machine:
#   0. every C++ file formatted as .clang-format says (scripts/check-format.sh),
#   0b. what the README's run command builds (scripts/run.sh), with GCC and warnings as errors, so a
#      warning of the compiler users have fails here and not in a user's build,
#   1. one clang ASan+UBSan build, its libraries instrumented for libFuzzer too, that runs every
#      test (unit and peer), smoke-runs the benchmarks and holds the fuzz targets,
#   2. a clang ThreadSanitizer build of only the concurrent modules' test targets (label tsan),
#   3. every fuzz target of build 1 for a few seconds each (scripts/fuzz.sh).
# Test and benchmark code is compiled at -O0 (the libraries they test at -O1), which halves its
# compile time under the sanitizers.
# Every stage runs even when an earlier one failed; the exit status is non-zero on any failure.
#
# Environment: QV_JOBS (parallel jobs, default nproc), QV_FUZZ_SECONDS (default 10, 0 skips
# running the fuzzers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The pinned js-libp2p test peers (tests/peers/p2p); npm ci is skipped when the installed tree
# already matches the lock file.
if [ -f tests/peers/p2p/package-lock.json ] && command -v npm >/dev/null; then
  if ! cmp -s tests/peers/p2p/package-lock.json tests/peers/p2p/node_modules/.package-lock.json.ci; then
    (cd tests/peers/p2p && npm ci --no-audit --no-fund --loglevel=error &&
      cp package-lock.json node_modules/.package-lock.json.ci)
  fi
fi

jobs=${QV_JOBS:-$(nproc)}
fuzz_seconds=${QV_FUZZ_SECONDS:-10}
failed=()

stage() { echo; echo "== $* ($(date -u +%H:%M:%S))"; }

configure() {  # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# -O1 keeps the sanitizer builds' compile time near -O0 while the tests (the end-to-end ones start
# the instrumented agent) run several times faster; -g1 keeps line tables for the sanitizers'
# stack traces without full debug information.
# lld links the two hundred instrumented test, benchmark and fuzz binaries several times faster
# than the default linker.
san_flags=(-DQV_WERROR=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
           -DQV_TEST_CXX_FLAGS=-O0 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)

stage "Source formatting"
bash scripts/check-format.sh || failed+=("format")

stage "The run command's build (GCC, RelWithDebInfo, warnings as errors)"
# The optimiser's flags of RelWithDebInfo without its debug information: the warnings are the
# same (they come from -O2's analyses), the compile is a third cheaper.
CC=gcc CXX=g++ configure build-gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DQV_WERROR=ON
cmake --build build-gcc -j "$jobs" --target quorvane || failed+=("gcc build")

stage "ASan+UBSan build (clang, fuzz targets included)"
CC=clang CXX=clang++ configure build-asan "${san_flags[@]}" -DQV_FUZZ=ON -DQV_BUILD_BENCH=ON
asan_built=0
if cmake --build build-asan -j "$jobs"; then
  asan_built=1
else
  failed+=("asan build")
fi

if [ "$asan_built" = 1 ]; then
  stage "ASan+UBSan: every test, benchmarks smoke-run"
  # Leaks fail the test; the agent started by the end-to-end tests inherits these options.
  export ASAN_OPTIONS=detect_leaks=1
  export UBSAN_OPTIONS=print_stacktrace=1
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || failed+=("asan tests")
  # Some benchmarks count allocations by replacing operator new/delete with malloc/free. ASan
  # intercepts the nothrow operator new itself (which otherwise forwards to the replaced one),
  # so the pairing check would report those counters rather than the code under test.
  for b in build-asan/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "-- smoke: $(basename "$b")"
    ASAN_OPTIONS=$ASAN_OPTIONS:alloc_dealloc_mismatch=0 "$b" --benchmark_min_time=0.01 >/dev/null \
      || failed+=("bench $(basename "$b")")
  done
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

# Only the concurrent modules' test targets (label tsan) are built with ThreadSanitizer. This
# build runs after the ASan tests, not beside them: the peer tests that hold offsets to a few
# microseconds on software timestamps miss them when a compiler shares the cores.
stage "TSan build of the concurrent modules' tests"
CC=clang CXX=clang++ configure build-tsan "${san_flags[@]}" -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF
# Test names are their targets' names (qv_test), so the label selects what to build.
mapfile -t tsan_targets < <(ctest --test-dir build-tsan -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
if [ ${#tsan_targets[@]} -eq 0 ]; then
  failed+=("no tsan tests found")
elif cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"; then
  stage "TSan: the concurrent modules' tests"
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan \
    || failed+=("tsan tests")
else
  failed+=("tsan build")
fi

stage "Fuzz targets (${fuzz_seconds}s each)"
if [ "$fuzz_seconds" -le 0 ]; then
  echo "skipped (QV_FUZZ_SECONDS=$fuzz_seconds)"
elif [ ! -d build-asan/fuzz ]; then
  failed+=("fuzz (no sanitizer build)")
elif ! bash scripts/fuzz.sh "$fuzz_seconds" build-asan; then
  failed+=("fuzz")
fi

stage "done"
if [ ${#failed[@]} -ne 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all stages passed"
