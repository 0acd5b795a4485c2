#!/usr/bin/env bash
# scripts/fuzz.sh BUILD_DIR: builds the libFuzzer targets with clang and runs each for a bounded time.
set -euo pipefail
echo "no fuzz targets yet"
