#!/usr/bin/env bash
# scripts/bench.sh [--quick] [run_bench.py options...]: installs the benchmark
# tools, builds the Release tree build/bench with the benchmarks and runs
# bench/run_bench.py on it. Prints one table and writes build/bench/results.json.
# Full mode takes several minutes (and profiles with perf and strace); --quick
# runs small inputs in well under a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh libbenchmark-dev hyperfine linux-perf strace
mkdir -p build
scripts/build.sh build/bench -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_BENCHMARKS=ON -DQUILL_BUILD_TESTS=OFF \
  > build/bench.build.log 2>&1 || { cat build/bench.build.log; exit 1; }
exec python3 bench/run_bench.py --build build/bench "$@"
