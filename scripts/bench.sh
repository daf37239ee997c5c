#!/usr/bin/env bash
# Builds in release mode and runs the benchmarks (not part of the test suite).
#   scripts/bench.sh [benchmark options]   the benchmark suite (orvane_bench)
#   scripts/bench.sh vault [options]       the backup engine beside restic
#                                          (orvane_vault_bench; see its --help)
#   scripts/bench.sh service [seconds]     the service's XML-RPC port beside
#                                          xmlrpc-c and Python (orvane_service_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
target=orvane_bench
dir=bench
if [ "${1:-}" = vault ]; then
  shift
  target=orvane_vault_bench
elif [ "${1:-}" = service ]; then
  shift
  target=orvane_service_bench
  dir=bench/service
fi
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j "$(nproc)" --target "$target"
exec "$root/build-bench/$dir/$target" "$@"
