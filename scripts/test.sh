#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize | --tsan] [ctest args, e.g. -L foundation]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
mode=()
case "${1:-}" in
  --sanitize|--tsan) mode=("$1"); shift ;;
esac
dir=$(bash "$root/scripts/build.sh" "${mode[@]}" | tail -n 1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
