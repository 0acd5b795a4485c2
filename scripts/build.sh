#!/usr/bin/env bash
# scripts/build.sh BUILD_DIR [cmake options...]: configures and builds one tree;
# QUILL_TARGETS="a b" builds only those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
mkdir -p "$dir"
cmake -S "$root" -B "$dir" -DQUILL_WERROR=ON "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)" ${QUILL_TARGETS:+--target $QUILL_TARGETS}
