#!/usr/bin/env bash
# Builds the fuzz harnesses with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own and runs one of
# them, or each in turn, for the given number of seconds.
#
# Usage: scripts/fuzz.sh [name|all] [seconds] [libFuzzer options...]
#   scripts/fuzz.sh xml 180            fuzz_xml for three minutes
#   scripts/fuzz.sh all 60             every harness, one minute each
#   scripts/fuzz.sh s3 600 -jobs=2     extra options go to libFuzzer
#   scripts/fuzz.sh list               the harness names
#
# The engine's own corpus grows in <build>/corpus/<name>; the seeds and the
# findings of the tree are read, never written. A crash, hang or sanitizer
# report leaves its input in <build>/artifacts/<name>/ and ends the run with
# a failure: mend the parser, then copy the input to fuzz/findings/<name>/.
# ORVANE_FUZZ_BUILD names the build folder (default build-fuzz),
# ORVANE_FUZZ_JOBS the parallel compile jobs (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"

build=${ORVANE_FUZZ_BUILD:-$root/build-fuzz}
name=${1:-all}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))

names() {
  sed -n 's/^orvane_add_fuzzer(\([a-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt"
}
if [ "$name" = list ]; then
  names
  exit 0
fi
if [ "$name" = all ]; then
  mapfile -t targets < <(names)
else
  if ! names | grep -qx "$name"; then
    echo "fuzz: no harness named '$name' (scripts/fuzz.sh list)" >&2
    exit 2
  fi
  targets=("$name")
fi

# Every library is built with the coverage instrumentation libFuzzer steers
# by; only the harnesses link the engine.
cmake -S "$root" -B "$build" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DORVANE_SANITIZE=address,undefined -DORVANE_LIBFUZZER=ON \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
cmake --build "$build" -j "${ORVANE_FUZZ_JOBS:-3}" "${build_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  inputs=("$corpus" "$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/findings/$t" ] && inputs+=("$root/fuzz/findings/$t")
  echo "fuzz: $t for ${seconds}s"
  # A single input that takes more than ten seconds is a hang; more than
  # 2 GiB of memory is unbounded growth. Both count as findings.
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "${inputs[@]}"; then
    echo "fuzz: $t found something; see $artifacts" >&2
    status=1
  fi
done
exit $status
