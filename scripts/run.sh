#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs OrvaneMonitor.
#   scripts/run.sh            the service on this machine alone: the local
#                             object store and the stand-ins of the maker's
#                             servers, a demo settings file on the first run
#                             and its first backup (scripts/run-service.sh);
#                             with a display (DISPLAY or WAYLAND_DISPLAY) also
#                             the desktop monitor, connected to that service;
#                             Ctrl-C stops everything it started
#   scripts/run.sh ARGS...    OrvaneMonitor with these arguments
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
dir=$(bash "$root/scripts/build.sh" --target OrvaneMonitor | tail -n 1)
if [ $# -eq 0 ]; then
  # On a desktop the monitor comes with the service; without a display the
  # service runs alone.
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    export ORVANE_DESKTOP_MONITOR=1
  fi
  exec bash "$root/scripts/run-service.sh" "$dir"
fi
exec "$dir/OrvaneMonitor" "$@"
