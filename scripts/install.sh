#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything the installation carries
# (the program OrvaneMonitor and the file-manager extension syncbadge) and
# installs it: the program into /usr/local/bin, the systemd units, the menu
# and autostart entries, the icons and the Nautilus extension.
# Usage: scripts/install.sh [cmake --install args, e.g. --prefix /opt/orvane]
# Run as root or as a user with sudo; the build runs as the caller. What was
# installed is listed in build/install_manifest.txt:
#   sudo xargs -d '\n' rm -f -- < build/install_manifest.txt
# takes it away again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
dir=$(bash "$root/scripts/build.sh" --target orvane_installed | tail -n 1)
if [ "$(id -u)" -eq 0 ]; then
  cmake --install "$dir" "$@"
else
  sudo cmake --install "$dir" "$@"
fi
# A running systemd reads the units it was given only when told to.
if [ -d /run/systemd/system ]; then
  if [ "$(id -u)" -eq 0 ]; then systemctl daemon-reload; else sudo systemctl daemon-reload; fi
fi
echo "installed; to start the service: sudo systemctl enable --now orvane.service"
