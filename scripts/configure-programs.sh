#!/usr/bin/env bash
# configure-programs.sh DIR — sets DIR up to build ostelsrv and ostelctl as users build them:
# the system compiler, each file compiled on its own, no tests or benchmarks. scripts/run.sh
# builds with it and scripts/compile-each.sh checks every file the same way, so a file that
# fails on its own fails CI too.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B "$1" -G Ninja -DOSTEL_TESTS=OFF -DOSTEL_BENCH=OFF -DOSTEL_UNITY_LIBS=OFF >/dev/null
