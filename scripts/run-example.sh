#!/usr/bin/env bash
# Installs what is missing, builds both writers, then runs tallyquill on a small
# generated access log with a tiny MAXFILESIZE and shows the directory it made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
QUILL_TARGETS="tallyquill runquill" scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release

logs=$root/out/example-logs
rm -rf "$logs" && mkdir -p "$logs"
python3 - <<'PY' | build/release/apps/tallyquill/tallyquill "$logs" 4 4096
import random, sys, time
random.seed(7)
for i in range(200):
    print(f'[2026-12-15T10:00:{i % 60:02d}.000Z] "GET /api/items/{random.randint(1, 9999)} HTTP/1.1" 200 - 0 '
          f'{random.randint(100, 5000)} {random.randint(1, 90)} - 10.0.0.{i % 250}:443 10.0.1.1:8080 - 10.0.2.7:80')
    if i % 40 == 39:
        # Pauses, as real traffic has, give the archive thread time to compress.
        sys.stdout.flush()
        time.sleep(0.2)
PY
echo "tallyquill wrote $logs:"
ls -l "$logs"
echo
echo "The current file, through the link:"
head -c 600 "$logs/envoy-access.log"; echo "..."
