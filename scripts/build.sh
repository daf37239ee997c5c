#!/usr/bin/env bash
# Configures and builds into build/ (or build-<sanitizers>/ with --sanitize).
# Usage: scripts/build.sh [--sanitize | --tsan] [cmake build args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
extra=()
case "${1:-}" in
  --sanitize) dir="$root/build-asan"; extra+=(-DORVANE_SANITIZE=address,undefined -DORVANE_BUILD_BENCH=OFF); shift ;;
  --tsan) dir="$root/build-tsan"; extra+=(-DORVANE_SANITIZE=thread -DORVANE_BUILD_BENCH=OFF); shift ;;
esac
jobs=$(nproc)
cmake -S "$root" -B "$dir" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "$@"
echo "$dir"
