#!/usr/bin/env bash
# The block backup engine's first backup of many small files, at several
# counts, to show how its cost grows with the number of files: for each
# count (default 10000 30000 100000) a tree of that many files of a few
# bytes in folders of 250 (at least 100 folders) is written once, a new
# vault made on a new 2.0 disk in the local store, and the backup run
# through orvane_vault_bench's "engine" command (the engine's default
# settings, 8 uploads). Prints per count the files, wall and processor
# seconds (user, system), peak memory and the machine's load, which on a
# shared machine is the part of the wall time spent waiting.
#
# Usage: smallfiles.sh BENCH_BINARY WORK_DIR [count...]
# The store is OBJSTORE_ENV's (sourced).
set -euo pipefail
bench=$1 work=$2
shift 2
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 30000 100000)
# shellcheck disable=SC1090
. "$OBJSTORE_ENV"
export VAULTBENCH_PASSWORD=smallfiles-bench
mkdir -p "$work"
printf '%8s %8s %8s %8s %8s %8s  %s\n' files wall_s user_s sys_s cpu_s peak_MiB "load (1 min)"
for n in "${counts[@]}"; do
  source="$work/files-$n"
  if [ ! -d "$source" ]; then
    /usr/bin/python3 - "$source.tmp" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
folders = max(100, n // 250)
for i in range(n):
    folder = f"{root}/d{i % folders:04d}"
    if i < folders:
        os.makedirs(folder, exist_ok=True)
    with open(f"{folder}/file-{i:07d}.txt", "w") as f:
        f.write(f"small file {i}\n" * (1 + i % 7))
PY
    mv "$source.tmp" "$source"
  fi
  state="$work/state-$n"
  rm -rf "$state"
  mkdir -p "$state"
  export VAULTBENCH_DISK="smallfiles$n-$$"
  "$bench" engine create --state "$state" >"$state/create.out" 2>"$state/create.log"
  /usr/bin/time -f "%e %U %S %M" -o "$state/time" \
    "$bench" engine backup --state "$state" --source "$source" --uploads 8 >"$state/backup.out" 2>"$state/backup.log" ||
    { echo "backup of $n files failed: see $state/backup.log" >&2; exit 1; }
  read -r wall user sys peak <"$state/time"
  load=$(cut -d' ' -f1 /proc/loadavg)
  awk -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" -v l="$load" \
    'BEGIN { printf "%8d %8.1f %8.1f %8.1f %8.1f %8.1f  %s\n", n, w, u, s, u + s, p / 1024, l }'
done
