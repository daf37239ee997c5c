#!/usr/bin/env bash
# Installs every Debian package that building and testing the project needs.
# Installs only what is missing, so it is quick and safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  # the compiler cache and the linker of scripts/build.sh
  ccache lld
  libcurl4-openssl-dev libssl-dev libsqlite3-dev libexpat1-dev zlib1g-dev libbz2-dev
  libminizip-dev libicu-dev libfuse3-dev libwxgtk3.2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the backup block compressor: the zlib stream format, written faster than zlib
  libdeflate-dev
  # tools the tests compare our formats and protocols with
  python3 xxd libxml2-utils coreutils sqlite3 gzip bzip2 zip unzip attr acl faketime openssl curl
  # the system-call trace through which the offline queue's tests see what
  # reaches the disk, and in which order
  strace
  # AES for the independent readers of stored backup blocks and of the 2.0
  # online-disk layout
  python3-cryptography
  # reads the freedesktop.org trash records that files moved to the trash leave
  trash-cli
  # locale sources from which the code-page tests build a Latin-1 locale
  locales
  # real time zones for the time-zone and local date texts
  tzdata
  # the Unicode character database from which the SQLite extension's tables are generated
  unicode-data
  # a case-insensitive (FAT) volume mounted through FUSE for the case-sensitivity probe
  dosfstools fusefat
  # fusermount3 for the drive's FUSE mounts and the drive benchmark's peer
  fuse3
  # the peers of the sync and drive benchmarks
  unison fio
  # the CA bundle built into the HTTP client
  ca-certificates
  # the local object store of the net tests (Swift with S3) and the tools that check it
  swift swift-proxy swift-account swift-container swift-object memcached
  python3-swiftclient s3cmd
  # the AWS SDK's own signer, which checks the S3 requests' version-4 signatures
  python3-botocore
  # systemd-analyze, which checks the service's systemd unit (nothing is
  # started under systemd: the tests run the unit's command line themselves)
  systemd
  # the client the 2.0 disk is benchmarked beside (a crypt remote over the store)
  rclone
  # the vault benchmark's second peer: borg with a local repository
  borgbackup
  # the backup tool the block backup engine is benchmarked beside
  restic
  # a loopback HTTP proxy with credentials for the HTTP client's proxy tests
  tinyproxy
  # the service's XML-RPC benchmark (bench/service): the HTTP load generator,
  # and xmlrpc-c's Abyss server that the service's port is measured beside
  wrk libxmlrpc-c++8-dev
  # the WebDAV file system through which the service mounts an online disk at
  # its mount path (its question about unprivileged mounts keeps its default)
  davfs2
  # the WebDAV server's tests: the litmus conformance suites and the cadaver
  # command-line client
  litmus cadaver
  # the listing page's browser test: headless Chromium driven through Selenium
  chromium chromium-driver python3-selenium
  # the WebDAV benchmark's upper bound (bench/webdav): nginx with its DAV
  # modules
  nginx-light libnginx-mod-http-dav-ext
  # the desktop monitor's window tests: a private X display and D-Bus
  # session, screenshots, typing and clicking, the accessibility bus and the
  # Python bindings that read it, an XEmbed tray, the tray indicator library
  # and the desktop-entry checker; the clipboard and window-property readers
  # that check what the dialogs copy and the urgency hint
  xvfb x11-apps imagemagick xdotool dbus-x11 at-spi2-core python3-pyatspi python3-dogtail python3-gi
  xclip x11-utils
  libayatana-appindicator3-dev trayer desktop-file-utils
  # the window tests' screenshots, read from the X server and written as PNG
  libx11-dev libgdk-pixbuf-2.0-dev
  # the monitor benchmark (bench/monitor): an X proxy that logs every
  # request the monitor sends
  xtrace
  # the file-manager extension: Nautilus's extension library, Nautilus
  # itself for the window tests, and bubblewrap, which mounts the module
  # over Nautilus's extension folder in a private namespace
  libnautilus-extension-dev nautilus bubblewrap
  # the fuzz harnesses (scripts/fuzz.sh): clang with libFuzzer and the
  # sanitizer runtimes, and the symbolizer for readable crash reports
  clang-14 libclang-rt-14-dev llvm-14
)

# Node runs s3rver, the second S3 store of the net tests; a machine that has
# a Node of its own keeps it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: installing ${missing[*]}"
  if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# s3rver, from npm, into a folder of the tree (net/tests/s3rver/s3rver.sh
# runs it from there); the version is pinned, as its answers are what the
# tests meet.
s3rver_version=3.7.1
s3rver_home="$(cd "$(dirname "$0")/.." && pwd)/.tools/s3rver"
if ! grep -qs "\"version\": \"$s3rver_version\"" "$s3rver_home/node_modules/s3rver/package.json"; then
  echo "setup: installing s3rver $s3rver_version into $s3rver_home"
  mkdir -p "$s3rver_home"
  npm install --prefix "$s3rver_home" --no-audit --no-fund --loglevel=error "s3rver@$s3rver_version"
fi
