#!/usr/bin/env bash
# Builds in release mode and runs the benchmarks (not part of the test suite).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j "$(nproc)" --target orvane_bench
exec "$root/build-bench/bench/orvane_bench" "$@"
