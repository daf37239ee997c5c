#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize | --tsan] [ctest args, e.g. -L foundation]
# The build treats compiler warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
mode=()
case "${1:-}" in
  --sanitize|--tsan) mode=("$1"); shift ;;
esac
# The benchmarks are not run here: building them would only lengthen the run.
# Nobody steps through this build in a debugger: line tables are all its
# backtraces need.
dir=$(bash "$root/scripts/build.sh" "${mode[@]}" --no-bench --werror --debug-lines | tail -n 1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# Leaks of system libraries that keep their caches for the life of the
# process (the desktop monitor's font cache) are not ours to mend.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
cd "$dir"
# Most tests wait on the local object store, the stand-ins or their own
# timers rather than compute: three at a time per core keep the cores busy
# without starving the store's single-process servers.
jobs=$(( $(nproc) * 3 ))
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 "$@" || status=$?
# Which tests set the run's length on this machine: the slowest ones, with
# their times, where the log's reader sees them.
if [ -s Testing/Temporary/LastTest.log ]; then
  echo "---- slowest tests of this run (seconds) ----"
  awk '/^[0-9]+\/[0-9]+ Test: / {name = $3} /^Test time = / && name != "" {print $4, name; name = ""}' \
    Testing/Temporary/LastTest.log | sort -rn | head -n 15 || true
fi
# A failure's own lines scroll far up among thousands of others: its first
# failures are given again last, where a reader of the log's end sees them.
failed=Testing/Temporary/LastTestsFailed.log
if [ "$status" -ne 0 ] && [ -s "$failed" ]; then
  echo "---- first failures of the failed tests ----"
  while IFS=: read -r number name; do
    awk -v head="^$number/[0-9]+ Testing: " '$0 ~ head {on = 1} on {print} on && /time elapsed:/ {exit}' \
      Testing/Temporary/LastTest.log |
      grep -E -A 6 -m 4 'Failure|FAILED|Error|error:|Timeout|Exception' | head -n 40 |
      awk -v name="$name" '{print name ": " $0}' || true
  done < "$failed"
fi
exit "$status"
