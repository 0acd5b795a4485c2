#!/usr/bin/env bash
# scripts/fuzz.sh BUILD_DIR: builds the libFuzzer targets with clang and runs each for a bounded time.
# FUZZ_SECONDS (default 25) sets the time per target. The last output is ctest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=$1
mkdir -p "$(dirname "$dir")"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILL_BUILD_FUZZERS=ON -DQUILL_BUILD_TESTS=OFF -DQUILL_SANITIZE=address,undefined \
  -DQUILL_FUZZ_SECONDS="${FUZZ_SECONDS:-25}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" --target fuzz_targets -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$dir/fuzz" --output-on-failure --no-tests=error -j "$(nproc)"
