#!/usr/bin/env bash
# Builds in release mode and runs the benchmarks (not part of the test suite).
#   scripts/bench.sh [benchmark options]   the benchmark suite (orvane_bench)
#   scripts/bench.sh vault [options]       the backup engine beside restic
#                                          (orvane_vault_bench)
#   scripts/bench.sh vaultfiles [counts]   the backup engine's first backup of
#                                          10,000, 30,000 and 100,000 small
#                                          files: its growth with the count
#                                          (bench/vault/smallfiles.sh)
#   scripts/bench.sh service [seconds]     the service's XML-RPC port beside
#                                          xmlrpc-c and Python (orvane_service_bench)
#   scripts/bench.sh proxy [repetitions]   the monitor's manager proxy beside
#                                          Python's xmlrpc.client (orvane_proxy_bench)
#   scripts/bench.sh webdav [seconds]      the WebDAV server beside rclone and
#                                          nginx (orvane_webdav_bench)
#   scripts/bench.sh sync                  sync passes beside rclone bisync and
#                                          unison (orvane_sync_bench)
#   scripts/bench.sh shellext [files]      the file-manager module in its host
#                                          (orvane_shellext_bench)
#   scripts/bench.sh manager               disk deletion and 1.0 upgrade beside
#                                          s3cmd and rclone (orvane_manager_bench)
#   scripts/bench.sh drive [--rtt-ms N] [MiB]  the mounted drive beside rclone mount
#                                          (orvane_drive_bench)
#   scripts/bench.sh monitor [seconds] [runs]  the desktop monitor idle and
#                                          from a command to its activity
#                                          panel (bench/monitor)
#   scripts/bench.sh logviewer [runs]      the log viewer opening a day of
#                                          100,000 operations through the
#                                          program (orvane_logviewer_bench)
#   scripts/bench.sh selection             the backup selection dialog on a
#                                          folder of 100,000 files and one of
#                                          10,000 folders through the program
#                                          (orvane_selection_bench)
#   scripts/bench.sh restoredialogs [files]  the backup preview dialog on
#                                          a result of 1,000,000 files
#                                          (orvane_restoredialogs_bench)
#   scripts/bench.sh restoreflow           the restore dialogs on a network-drive
#                                          folder of 100,000 files added and
#                                          removed, and a vault folder of
#                                          100,000 files listed, through the
#                                          program (orvane_restoreflow_bench)
#   scripts/bench.sh configure             the configure dialog over 20 online
#                                          disks of 5 vaults each through the
#                                          program (orvane_configure_bench)
#   scripts/bench.sh backupcount           "What to Backup" counting 100,000
#                                          files beside a Python walk, and
#                                          its GUI time per counting tick
#                                          (orvane_backupcount_bench)
#   scripts/bench.sh [vault|service] --help   this usage; builds nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
usage: scripts/bench.sh [benchmark options]
       scripts/bench.sh vault [vault options]
       scripts/bench.sh vaultfiles [count...]
       scripts/bench.sh service [seconds per run]
       scripts/bench.sh proxy [repetitions]
       scripts/bench.sh webdav [seconds per run]
       scripts/bench.sh sync
       scripts/bench.sh shellext [files]
       scripts/bench.sh manager [benchmark options]
       scripts/bench.sh drive [--rtt-ms N] [--lines L,...] [--sides S,...] [MiB of the fio file]
       scripts/bench.sh monitor [seconds idle] [runs]
       scripts/bench.sh logviewer [runs]
       scripts/bench.sh selection
       scripts/bench.sh restoredialogs [files]
       scripts/bench.sh restoreflow [gtest options]
       scripts/bench.sh configure
       scripts/bench.sh backupcount

Builds the benchmarks in release mode (build-bench/) and runs one of them.
They are not part of the test suite.

scripts/bench.sh [benchmark options]
  The benchmark suite (orvane_bench: strings, storage requests, the backup
  block path, the 2.0 disk beside rclone). Options are Google Benchmark's,
  for example:
    --benchmark_filter=<regex>      run the benchmarks whose name matches
    --benchmark_list_tests=true     list the benchmarks and run none
    --benchmark_repetitions=<n>     repeat each one n times
    --benchmark_format=<console|json|csv>

scripts/bench.sh vaultfiles [count...]
  The block backup engine's first backup of many small files (a few bytes
  each, in folders of 250) into a new vault on a 2.0 disk in the local
  store, once per count (default 10000 30000 100000): wall, user and system
  seconds, peak memory and the load beside them, to show how the cost grows
  with the number of files. The store is OBJSTORE_ENV's, or one the script
  starts in build-bench/objstore and stops again.

scripts/bench.sh service [seconds per run]
  The service's XML-RPC port beside xmlrpc-c's Abyss server and Python's
  SimpleXMLRPCServer: Ping and GetEvents from 1, 8 and 50 connections (wrk),
  and the drain of 10 and 100 MiB of events.

scripts/bench.sh proxy [repetitions]
  The monitor's manager proxy beside Python's xmlrpc.client: the listing of
  a 10,000-entry folder of a disk in the local store, answered by the
  program run through scripts/run-service.sh, and a poll that drains one
  10 MiB event from the service endpoint, each repeated (default 20), with
  the ratio. The store is OBJSTORE_ENV's, or one the script starts.

scripts/bench.sh webdav [seconds per run]
  The WebDAV server over an encrypted 2.0 disk beside rclone serve webdav
  over a crypt remote on the same store and nginx's DAV modules over the
  plain files (wrk: GET 4 KiB and 1 MiB, PROPFIND depth 0 and 1, PUT 4 KiB
  from 1 and 16 connections).

scripts/bench.sh sync
  Sync passes over an encrypted 2.0 disk beside rclone bisync between the
  same local tree and a crypt remote on the same store (10,000 files in 300
  folders: first pass, no-change pass, one file changed; wall time and the
  store's requests), and the no-change scan beside unison between two local
  trees.

scripts/bench.sh shellext [files]
  The file-manager module loaded into the host that plays the file
  manager's part: a sync folder of 10,000 files (or the number given) asked
  for at once; the time until every emblem is known (target 2 s) and the
  longest call the main thread waits for (target 1 ms).

scripts/bench.sh manager [benchmark options]
  The manager's long tasks on one store, each run once: deleting an online
  disk of 10,000 objects beside s3cmd del --recursive and rb of a copy, and
  upgrading a 1.0 disk of 2,000 files into a 2.0 disk beside rclone copy of
  the same objects between two buckets. Counters: ours_s, tool_s and
  ratio (ours / tool).

scripts/bench.sh drive [--rtt-ms N] [--lines L,...] [--sides S,...] [MiB of the fio file, default 1024]
  The drive mounted through FUSE over an encrypted 2.0 disk beside rclone
  mount --vfs-cache-mode full of a crypt remote on the same store, each
  freshly mounted: first-byte latency, reopen from the cache, listing and
  stat of 10,000 files, create of 1,000 files of 4 KiB, and fio sequential
  write and read, each with the processor time of each side's drive.
  Needs root (or a usable /dev/fuse), rclone and fio.
  --rtt-ms N puts a relay in front of the store that holds each request
  and each answer for half of N milliseconds (both sides' mounts go
  through it; the files they read are stored before, straight).
  --lines 5 runs only the fifth line (1 to 7 in the order above), --sides
  ours,rclone only those of ours, direct and rclone: for a profile of one.

scripts/bench.sh monitor [seconds idle, default 60] [runs, default 5]
  The desktop monitor in front of the service of scripts/run-service.sh,
  on a private X display through xtrace: an idle connected monitor with
  its window shown, its CPU time and X requests over the seconds given
  (target: under 1 % of one core, no drawing while nothing changes); then
  "Start Backup" and the row's "Cancel" pressed through the accessibility
  bus, the time until the backup's row shows and until it is gone (target:
  under 1 s).

scripts/bench.sh logviewer [runs, default 5]
  The log viewer opening the activity log of a day of 100,000 operations
  through the program itself (OrvaneMonitor --service in a folder of its
  own): logger, list of days, the day's log fetched and parsed, its rows
  indexed and a first screen's texts made. Median and fastest time (target
  2 s) and the peak memory of the monitor's side and of the service.

scripts/bench.sh selection
  The backup selection dialog in front of the program itself (OrvaneMonitor
  --service in a folder of its own), on a display of xvfb-run: a folder of
  100,000 files and 2,000 sub-folders opened on until its file list and
  type counts are complete, then Space on it until every file's new picture
  is in the list (target: under 2 s each); a folder of 10,000 sub-folders
  expanded through the service, and the same folders given to the tree in
  reverse name order (target: under 1 s each). The longest dispatch of the
  window's loop (target: none over 100 ms) and the peak memory of both
  sides (target: under 300 MB).

scripts/bench.sh restoredialogs [files]
  The backup preview dialog in this process, on a display of xvfb-run, on
  the search result of a file-by-file job of 1,000,000 files (or files):
  opened until drawn, sorted by each of its four columns, the unchanged
  files shown and hidden again (target: under 2 s each); the longest
  dispatch of the window's loop and the peak memory.

scripts/bench.sh configure
  The configure dialog in this process, on a private display, in front of
  the program itself (OrvaneMonitor --service with the tests' account and
  online-check stand-ins) holding 20 online disks of 5 backup vaults each
  in the local store: opened until its tree and the disk lister's answer
  are in, then a configuration change from elsewhere handed to it until
  the tree is rebuilt. The time to a usable tree (target: under 2 s) and
  the calls made on the service, by name. It shares the tests' stand-ins,
  so it is built in build/ beside the tests (their build type; this turns the
  benchmarks on there); the store is OBJSTORE_ENV's, or one the script
  starts in build/objstore and stops again.

scripts/bench.sh restoreflow [gtest options]
  The restore dialogs in this process, on a private display, in front of
  the program itself with the tests' stand-ins and a 2.0 disk in the local
  store: the network drive's "Add Folder to Restore" on a folder of
  100,000 files (ORVANE_BENCH_DRIVE_FILES to change; target for 1,000,000:
  under 60 s and 1 GB), then "Remove"; and a vault folder of 100,000
  files selected until its file list is complete (target: under 3 s).
  The drive's files are written in bulk, two requests a file
  (ORVANE_BENCH_WRITERS at once); ORVANE_BENCH_DISK=<name> keeps the disk
  in the store under that name for later runs (OBJSTORE_ENV names the
  store to keep it in), and ORVANE_BENCH_PERF=<folder> profiles the walk
  and the vault folder's listing, in the monitor and the service, with
  "perf record".
  Built and run like configure (--gtest_filter picks one of the two).

scripts/bench.sh backupcount
  The configure dialog's "What to Backup" page in this process, on a
  private display, in front of the program itself, on a backup job of one
  folder of 100,000 files: the time from the page shown to its totals beside
  a Python walk of the folder, and the GUI thread's time in each counting
  tick (target: under 5 ms). Built and run like configure.

scripts/bench.sh vault [vault options]
  Backs up a generated data set with the block backup engine and with
  restic over one local object store, and with borg into a repository on
  the local disk (first backup, second backup after about a hundredth
  changed, restore of the latest), and prints each side's wall and CPU
  times, peak memory and stored bytes.
    --size-mib N         size of the data set in MiB (default 1024)
    --seed N             seed of the generated data (default 1)
    --uploads N          parallel uploads of our engine (default 8)
    --only ours|restic|borg   run one side only
    --no-borg            leave borg (local repository) out
    --keep               keep the data set and the tools' state
    --perf DIR           run our side under "perf record" into DIR (its
                         times are then no measure)
    --same-priority      run restic and borg five nice steps down, as our
                         engine runs its threads
    --rtt-ms LIST        the store's round trips to run every step at, in
                         milliseconds, comma-separated (default 0,20): above
                         0 both sides reach the store through a relay that
                         holds each request and each answer for half of it
EOF
}

# A request for the usage anywhere on the line builds nothing (the word
# naming a benchmark is never one).
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
  esac
done

target=orvane_bench
dir=bench
# Builds target in the bench build and runs binary (relative to the build)
# with the remaining arguments against the local object store: the one
# OBJSTORE_ENV names, or one started for the run and stopped after it.
run_with_store() {
  local target=$1 binary=$2
  shift 2
  bash "$root/scripts/setup-debian.sh"
  cmake -S "$root" -B "$root/build" -DORVANE_BUILD_BENCH=ON >/dev/null
  local build
  build=$(bash "$root/scripts/build.sh" --target "$target" | tail -n 1)
  local store=""
  if [ -z "${OBJSTORE_ENV:-}" ]; then
    store="$build/objstore"
    bash "$root/net/tests/objectstore/objectstore.sh" start "$store" >&2
    export OBJSTORE_ENV="$store/env"
  fi
  local status=0
  (cd "$build" && "./$binary" "$@") || status=$?
  if [ -n "$store" ]; then bash "$root/net/tests/objectstore/objectstore.sh" stop "$store" >&2; fi
  exit "$status"
}

if [ "${1:-}" = vaultfiles ]; then
  shift
  bash "$root/scripts/setup-debian.sh"
  build=$(bash "$root/scripts/build.sh" --bench --target orvane_vault_bench | tail -n 1)
  store=""
  if [ -z "${OBJSTORE_ENV:-}" ]; then
    store="$build/objstore"
    bash "$root/net/tests/objectstore/objectstore.sh" start "$store" >&2
    export OBJSTORE_ENV="$store/env"
  fi
  status=0
  bash "$root/bench/vault/smallfiles.sh" "$build/bench/orvane_vault_bench" "$build/smallfiles" "$@" || status=$?
  if [ -n "$store" ]; then bash "$root/net/tests/objectstore/objectstore.sh" stop "$store" >&2; fi
  exit "$status"
elif [ "${1:-}" = vault ]; then
  shift
  target=orvane_vault_bench
elif [ "${1:-}" = service ]; then
  shift
  target=orvane_service_bench
  dir=bench/service
elif [ "${1:-}" = sync ]; then
  shift
  target=orvane_sync_bench
  dir=bench/sync
elif [ "${1:-}" = proxy ]; then
  shift
  target=orvane_proxy_bench
  dir=bench/proxy
elif [ "${1:-}" = manager ]; then
  shift
  target=orvane_manager_bench
  dir=bench/manager
elif [ "${1:-}" = webdav ]; then
  shift
  target=orvane_webdav_bench
  dir=bench/webdav
elif [ "${1:-}" = shellext ]; then
  shift
  target=orvane_shellext_bench
  dir=bench/shellext
elif [ "${1:-}" = monitor ]; then
  shift
  bash "$root/scripts/setup-debian.sh"
  build=$(bash "$root/scripts/build.sh" --bench --target OrvaneMonitor | tail -n 1)
  exec /usr/bin/python3 "$root/bench/monitor/monitor_bench.py" "$build" "$@"
elif [ "${1:-}" = drive ]; then
  shift
  target=orvane_drive_bench
  dir=bench/drive
elif [ "${1:-}" = logviewer ]; then
  shift
  target=orvane_logviewer_bench
  dir=bench/logviewer
elif [ "${1:-}" = restoredialogs ]; then
  shift
  bash "$root/scripts/setup-debian.sh"
  build=$(bash "$root/scripts/build.sh" --bench --target orvane_restoredialogs_bench | tail -n 1)
  exec xvfb-run -a -s "-screen 0 1600x1200x24" "$build/bench/restoredialogs/orvane_restoredialogs_bench" "$@"
elif [ "${1:-}" = configure ]; then
  shift
  run_with_store orvane_configure_bench bench/configure/orvane_configure_bench "$@"
elif [ "${1:-}" = restoreflow ]; then
  shift
  run_with_store orvane_restoreflow_bench bench/restoredialogs/orvane_restoreflow_bench "$@"
elif [ "${1:-}" = backupcount ]; then
  shift
  run_with_store orvane_backupcount_bench bench/configure/orvane_backupcount_bench "$@"
elif [ "${1:-}" = selection ]; then
  shift
  bash "$root/scripts/setup-debian.sh"
  build=$(bash "$root/scripts/build.sh" --bench --target orvane_selection_bench | tail -n 1)
  exec xvfb-run -a -s "-screen 0 1600x1200x24" "$build/bench/selection/orvane_selection_bench" "$@"
fi

bash "$root/scripts/setup-debian.sh"
build=$(bash "$root/scripts/build.sh" --bench --target "$target" | tail -n 1)
# The benchmarks find the source tree (the object store's script) here: the
# compiler cache gives them relative source paths.
export ORVANE_SOURCE_DIR="$root"
exec "$build/$dir/$target" "$@"
