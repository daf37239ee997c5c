#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/, build-tsan/, build-bench/)
# and prints the build folder on its last line.
# Usage: scripts/build.sh [--sanitize | --tsan | --bench] [--no-bench] [--werror] [--debug-lines]
#                         [cmake build args...]
#   --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
#   --tsan       ThreadSanitizer (build-tsan/)
#   --bench      release build of the benchmarks, no tests (build-bench/)
#   --no-bench   leave the benchmarks out of this folder's build (the test
#                runs: they are built in build-bench/)
#   --werror     compiler warnings are errors (CI and scripts/test.sh); the
#                setting stays with the build folder until given otherwise
#                (-DORVANE_WERROR=OFF with cmake)
#   --debug-lines  debug information of the functions and lines only (-g1),
#                enough for the backtraces of a test run and cheaper to
#                build; it also stays with the build folder
#                (-DORVANE_DEBUG_INFO=full with cmake)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) dir="$root/build-asan"; extra+=(-DORVANE_SANITIZE=address,undefined -DORVANE_BUILD_BENCH=OFF) ;;
    --tsan) dir="$root/build-tsan"; extra+=(-DORVANE_SANITIZE=thread -DORVANE_BUILD_BENCH=OFF) ;;
    --bench) dir="$root/build-bench"; extra+=(-DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF) ;;
    --no-bench) extra+=(-DORVANE_BUILD_BENCH=OFF) ;;
    --werror) extra+=(-DORVANE_WERROR=ON) ;;
    --debug-lines) extra+=(-DORVANE_DEBUG_INFO=lines) ;;
    *) break ;;
  esac
  shift
done

# Debian's ccache, when it is there, with its cache outside the tree
# (~/.cache/ccache, or CCACHE_DIR). Paths are hashed relative to the clone
# and the build folder's own path is left out, so that a fresh clone in
# another folder (as CI makes) is served what an earlier clone compiled.
# The compiler then sees the sources by relative paths: a __FILE__ names its
# file relative to the folder it was compiled in, which is the folder CTest
# runs the tests of that subsystem in.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_NOHASHDIR=1
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs also for the
# commands that build through this one (scripts/run.sh, scripts/test.sh);
# a -j among the build arguments wins over both.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake -S "$root" -B "$dir" "${extra[@]}" >/dev/null
# The build's own output goes to standard error, so that a caller that takes
# the folder from standard output still shows the compiler's messages.
cmake --build "$dir" -j "$jobs" "$@" >&2
echo "$dir"
