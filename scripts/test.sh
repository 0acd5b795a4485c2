#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a release build,
# an AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build
# and the fuzz targets. Ends with ctest's summary of the last run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh clang libclang-rt-14-dev
jobs=$(nproc)
ctest_run() { ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$jobs" "${@:2}"; }

echo "== release build"
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_TESTS=ON
ctest_run build/release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_BUILD_TESTS=ON -DQUILL_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest_run build/asan

echo "== ThreadSanitizer build"
# gcc 12 refuses the fences in Boost.Asio under -fsanitize=thread; clang does not.
scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_BUILD_TESTS=ON -DQUILL_SANITIZE=thread -DCMAKE_CXX_COMPILER=clang++
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_run build/tsan

echo "== benchmark smoke run (tiny inputs, so the benchmark keeps working)"
scripts/bench.sh --quick > build/bench-quick.log 2>&1 || { cat build/bench-quick.log; exit 1; }
tail -n 12 build/bench-quick.log

echo "== fuzz targets (clang, libFuzzer)"
scripts/fuzz.sh build/fuzz  # its last output is ctest's summary
