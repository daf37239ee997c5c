#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs OrvaneMonitor with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
dir=$(bash "$root/scripts/build.sh" --target OrvaneMonitor | tail -n 1)
exec "$dir/OrvaneMonitor" "$@"
