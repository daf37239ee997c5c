#!/usr/bin/env bash
# s3rver.sh - a second, independent S3 store for the storage tests: s3rver
# (the npm package, run by Node) on 127.0.0.1, with its signature check on
# (no --allow-mismatched-signatures) and virtual-host buckets under
# "s3.localhost".
#
# It answers in its own dialect: documents in the namespace
# "http://doc.s3.amazonaws.com/2006-03-01/", 409 BucketAlreadyExists for a
# bucket its owner makes again, one account ("S3RVER" / "S3RVER") that owns
# every bucket. A request with an access key it does not know is refused
# (InvalidAccessKeyId).
#
# Usage: s3rver.sh start|stop|status|env [DATA_DIR]
#   DATA_DIR: argument, else $S3RVER_DIR, else /tmp/s3rver-$USER
#   S3RVER_PORT (14568) is read by 'start' and kept in DATA_DIR.
#   S3RVER_HOME: the folder s3rver is installed in (npm --prefix), else
#   <tree>/.tools/s3rver, where scripts/setup-debian.sh puts it.
# When s3rver or Node is missing, 'start' writes DATA_DIR/env with
# S3RVER_MISSING (why), so that the tests that need it skip and say why.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
cmd=${1:-}
[ $# -gt 0 ] && shift
me=${USER:-$(id -un)}
DIR=${1:-${S3RVER_DIR:-/tmp/s3rver-$me}}
case "$DIR" in /*) ;; *) DIR="$PWD/$DIR" ;; esac
HOME_DIR=${S3RVER_HOME:-$ROOT/.tools/s3rver}
BIN=$HOME_DIR/node_modules/s3rver/bin/s3rver.js

die() { echo "s3rver: $*" >&2; exit 1; }

pid_alive() {
    [ -f "$DIR/run/pid" ] || return 1
    local pid start now
    read -r pid start < "$DIR/run/pid" || return 1
    [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
    # The process that has this id now must be the one started here.
    now=$(awk '{print $22}' "/proc/$pid/stat" 2>/dev/null || true)
    [ "$now" = "$start" ]
}

write_env() {  # write_env PORT [MISSING]
    local port=$1 missing=${2:-}
    {
        echo "export S3RVER_DIR='$DIR'"
        echo "export S3RVER_HOST='127.0.0.1:$port'"
        echo "export S3RVER_VHOST_DOMAIN='s3.localhost:$port'"
        echo "export S3RVER_ACCESS_KEY='S3RVER'"
        echo "export S3RVER_SECRET_KEY='S3RVER'"
        if [ -n "$missing" ]; then echo "export S3RVER_MISSING='$missing'"; fi
    } > "$DIR/env"
}

case "$cmd" in
start)
    mkdir -p "$DIR/run" "$DIR/data"
    chmod 700 "$DIR"
    port=${S3RVER_PORT:-14568}
    echo "$port" > "$DIR/run/port"
    if ! command -v node >/dev/null 2>&1; then
        write_env "$port" "node is not installed (scripts/setup-debian.sh installs it)"
        echo "s3rver: node missing; the tests that need s3rver skip" >&2
        exit 0
    fi
    if [ ! -f "$BIN" ]; then
        write_env "$port" "s3rver is not installed in $HOME_DIR (scripts/setup-debian.sh installs it)"
        echo "s3rver: not installed; the tests that need s3rver skip" >&2
        exit 0
    fi
    if pid_alive; then write_env "$port"; exit 0; fi
    rm -rf "$DIR/data" && mkdir -p "$DIR/data"
    # Its own session, so that a stop reaches only what was started here.
    setsid node "$BIN" -d "$DIR/data" -a 127.0.0.1 -p "$port" --service-endpoint localhost \
        > "$DIR/run/log" 2>&1 < /dev/null &
    pid=$!
    start=$(awk '{print $22}' "/proc/$pid/stat")
    echo "$pid $start" > "$DIR/run/pid"
    for _ in $(seq 1 100); do
        if curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null; then
            write_env "$port"
            exit 0
        fi
        pid_alive || { cat "$DIR/run/log" >&2; die "s3rver ended at its start"; }
        sleep 0.2
    done
    cat "$DIR/run/log" >&2
    die "s3rver did not answer on 127.0.0.1:$port"
    ;;
stop)
    if pid_alive; then
        read -r pid _ < "$DIR/run/pid"
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 50); do pid_alive || break; sleep 0.2; done
        if pid_alive; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$DIR/run/pid"
    ;;
status)
    pid_alive && echo "s3rver: running" || { echo "s3rver: stopped"; exit 1; }
    ;;
env)
    cat "$DIR/env"
    ;;
*)
    die "usage: s3rver.sh start|stop|status|env [DATA_DIR]"
    ;;
esac
