#!/usr/bin/env bash
# The service on this machine alone, as scripts/run.sh runs it without
# arguments, minus the set-up and the build (so that a test can start it on a
# build it has made):
#   scripts/run-service.sh BUILD_DIR
#
# It starts the local object store (net/tests/objectstore/objectstore.sh, in
# RUN_DIR/objstore, unless OBJSTORE_ENV names the env file of one that
# runs already) and the stand-ins of the maker's account, sign, helper,
# report and change-notification servers and of the update feed (net/tests/standins/), points the service at them through
# the host switches under HKLM "SOFTWARE\Orvane\Hosts", and runs
# `OrvaneMonitor --service` in the foreground with every XDG folder under
# its RUN_DIR. Without a settings file it writes one: the stand-in's
# login, one 2.0 disk in the store, a block backup job of the demo folder
# RUN_DIR/demo, whose first backup it starts once the service runs, and the
# sync folder RUN_DIR/syncdemo, kept in step with the disk's folder /Sync
# (its first pass runs about half a minute after the start). A disk that
# holds nothing yet gets its key file under the disk's password as soon as
# the service has opened it, before any file or folder is stored on it (a
# look at its empty root, through the mount say, stores only the root's
# change token, which leaves names to be encrypted). Where
# /dev/fuse opens, the disk also gets the mount path RUN_DIR/drive, where the
# service mounts it through its own FUSE drive; without FUSE, run as root
# with davfs2 installed, it gets that path too and the service mounts it
# through its local WebDAV server. ORVANE_MOUNT_WITH=davfs2 asks for the
# latter where both could.
# Everything listens on 127.0.0.1 only. Settings lists hold each record in a
# "value" element, as the program writes them; the file names no
# configuration key, so the service makes one and encrypts the secrets
# under it at its first save.
#
# No secret appears on a command line, where every account could read it
# (ps): the stand-ins take theirs from files of their arguments in
# RUN_DIR/standins ("@FILE", mode 0600), the store's client from its
# environment, the set-up call the disk's password from its standard input.
# RUN_DIR/standins, with the stand-ins' logs of the logins they answer, is
# the invoking account's alone (0700, files 0600).
#
# Ctrl-C (SIGINT) or SIGTERM stops the service and then everything this
# script started, each by its process id. The owner of the service is the
# invoking user (SUDO_USER when run through sudo).
#
# Settings (environment): ORVANE_SERVICE_PORT (10891), ORVANE_RUN_DIR (the
# folder of its files, BUILD_DIR/run), ORVANE_DEMO_DISK (the demo disk's name,
# "demo"), ORVANE_LISTEN_PORT (the local WebDAV server's port, 2667),
# ORVANE_DEMO_BACKUP (0 leaves out the backup job, for a second service on
# the same disk that only syncs),
# ORVANE_CHANGE_NOTIFICATION_HOST (the change channels of a service that
# runs already; else a stand-in of its own), ORVANE_DESKTOP_MONITOR (1 also
# starts the desktop monitor on this display once the service runs; Ctrl-C
# stops it first), ORVANE_SYNC_WAIT_CAP (seconds: caps the sync engine's
# waits between passes, 30 s, and between polls of the change channels, 90 s,
# and the half minute before its first pass once the disk has its key file;
# for test set-ups).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
monitor="$build/OrvaneMonitor"
[ -x "$monitor" ] || { echo "run-service: no OrvaneMonitor in $build" >&2; exit 2; }
state=${ORVANE_RUN_DIR:-$build/run}
mkdir -p "$state"
state=$(cd "$state" && pwd)
disk_name=${ORVANE_DEMO_DISK:-demo}
port=${ORVANE_SERVICE_PORT:-10891}
listen_port=${ORVANE_LISTEN_PORT:-2667}
demo_backup=${ORVANE_DEMO_BACKUP:-1}
standins="$root/net/tests/standins"
client="$root/service/tests/client"
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3

# Demo account, disk and ticket: they exist only in the stand-ins and this
# folder's store.
user="demo@orvane.test"
password="demo password"
ticket="DEMO-TICKET-0123456789"
disk_password="demo disk password"
# Signs the share requests of the account service: the service and the
# stand-in hold the same key, as the service and the maker's servers do.
share_signing_key="7D0F4C2B-1A6E-4B93-9E57-3C8A2D1F6B40"

note() { echo "run-service: $*" >&2; }

# The change channels of a service that runs already. The value goes into a
# line of the machine store as it stands: anything but a host and a port
# would break the line, and the service would not start.
channel_host=${ORVANE_CHANGE_NOTIFICATION_HOST:-}
sync_wait_cap=${ORVANE_SYNC_WAIT_CAP:-}
case "$sync_wait_cap" in
    ''|[1-9]|[1-9][0-9]) ;;
    *) note "ORVANE_SYNC_WAIT_CAP is no number of seconds from 1 to 99: '$sync_wait_cap'"; exit 2 ;;
esac
if [ -n "$channel_host" ] && ! [[ "$channel_host" =~ ^[A-Za-z0-9.-]+(:[0-9]+)?$ ]]; then
    note "ORVANE_CHANGE_NOTIFICATION_HOST is no HOST[:PORT]: '$channel_host'"
    exit 2
fi

# A run of this folder or of this port that is still going: starting the
# stand-ins would overwrite its port files and host switches in RUN_DIR
# (and the service would then find the port taken). Nothing is touched.
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if listens "$port"; then
    note "127.0.0.1:$port is taken, by a running service perhaps: a second service needs its own ORVANE_SERVICE_PORT and ORVANE_RUN_DIR"
    exit 1
fi
if grep -q '<text>running</text>' "$state/xdg/runtime/orvane/.orvane.service.status" 2>/dev/null &&
    [ -s "$state/standins/account.port" ] && listens "$(cat "$state/standins/account.port")"; then
    note "$state is the folder of a run that is still going: a second service needs its own ORVANE_RUN_DIR"
    exit 1
fi

# ---- stopping: by process id, the service first ------------------------------------
service_pid=""
monitor_pid=""
standin_pids=()
store_started=0
stop_all() {
    trap - EXIT INT TERM
    if [ -n "$monitor_pid" ] && kill -0 "$monitor_pid" 2>/dev/null; then
        kill -TERM "$monitor_pid" 2>/dev/null || true
        wait "$monitor_pid" 2>/dev/null || true
    fi
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    local p
    for p in "${standin_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${standin_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ "$store_started" = 1 ]; then
        bash "$root/net/tests/objectstore/objectstore.sh" stop "$state/objstore" >/dev/null 2>&1 || true
    fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- private folders -------------------------------------------------------------
mkdir -p "$state"
for d in data config state cache runtime; do mkdir -p "$state/xdg/$d"; chmod 700 "$state/xdg/$d"; done
# A root service's owner reads its token there (the token file itself is the
# owner's alone).
[ "$(id -u)" != 0 ] || chmod 755 "$state/xdg/runtime"
export XDG_DATA_HOME="$state/xdg/data" XDG_CONFIG_HOME="$state/xdg/config" XDG_STATE_HOME="$state/xdg/state"
export XDG_CACHE_HOME="$state/xdg/cache" XDG_RUNTIME_DIR="$state/xdg/runtime"
appdata="$XDG_DATA_HOME/orvane"
mkdir -p "$appdata" "$state/standins"
# Older runs left the stand-ins' logs readable by all.
chmod -R go= "$state/standins"

# ---- the object store --------------------------------------------------------------
if [ -n "${OBJSTORE_ENV:-}" ] && [ -f "$OBJSTORE_ENV" ]; then
    # shellcheck disable=SC1090
    . "$OBJSTORE_ENV"
else
    # A block of ports of its own, apart from the test runs' stores.
    base=$(( 30000 + $(printf %s "$state" | cksum | cut -d' ' -f1) % 500 * 10 ))
    export OBJSTORE_PROXY_PORT=${OBJSTORE_PROXY_PORT:-$base} OBJSTORE_TLS_PORT=${OBJSTORE_TLS_PORT:-$((base + 1))}
    export OBJSTORE_ACCOUNT_PORT=${OBJSTORE_ACCOUNT_PORT:-$((base + 2))} OBJSTORE_CONTAINER_PORT=${OBJSTORE_CONTAINER_PORT:-$((base + 3))}
    export OBJSTORE_OBJECT_PORT=${OBJSTORE_OBJECT_PORT:-$((base + 4))} OBJSTORE_MEMCACHED_PORT=${OBJSTORE_MEMCACHED_PORT:-$((base + 5))}
    if ! bash "$root/net/tests/objectstore/objectstore.sh" status "$state/objstore" >/dev/null 2>&1; then
        store_started=1
        bash "$root/net/tests/objectstore/objectstore.sh" start "$state/objstore" >&2
    fi
    # shellcheck disable=SC1091
    . "$state/objstore/env"
fi
: "${OBJSTORE_CA_FILE:?the store has no TLS endpoint, which the stand-ins need}"
tls_cert="$OBJSTORE_DIR/tls/cert.pem"
tls_key="$OBJSTORE_DIR/tls/key.pem"

# ---- the stand-ins ---------------------------------------------------------------
# secret_args NAME ARGS...: the arguments, one a line, in the private file
# $state/standins/NAME.args; a stand-in given "@" and that path reads them.
secret_args() {
    local file="$state/standins/$1.args"
    shift
    (umask 077 && rm -f "$file" && printf '%s\n' "$@" > "$file")
    printf '@%s' "$file"
}
# start_standin NAME SCRIPT ARGS...: started on a free port, which it writes to
# $state/standins/NAME.port once it listens. Its files are private. The
# stand-ins start side by side (each is a Python program that takes a while
# to start on a busy machine); wait_standins waits until all of them listen.
standin_names=()
start_standin() {
    local name=$1 script=$2
    shift 2
    rm -f "$state/standins/$name.port"
    (umask 077 && exec env PYTHONDONTWRITEBYTECODE=1 "$PY" "$standins/$script" --port-file "$state/standins/$name.port" \
        --log "$state/standins/$name.log" "$@" >"$state/standins/$name.out" 2>&1) &
    standin_pids+=($!)
    standin_names+=("$name")
}
wait_standins() {
    local i k waiting
    for i in $(seq 1200); do
        waiting=0
        for k in "${!standin_names[@]}"; do
            [ -s "$state/standins/${standin_names[$k]}.port" ] && continue
            kill -0 "${standin_pids[$k]}" 2>/dev/null ||
                { note "the ${standin_names[$k]} stand-in ended: $(tail -n 5 "$state/standins/${standin_names[$k]}.out")"; exit 1; }
            waiting=1
        done
        [ "$waiting" = 0 ] && return 0
        sleep 0.05
    done
    for k in "${!standin_names[@]}"; do
        [ -s "$state/standins/${standin_names[$k]}.port" ] || note "the ${standin_names[$k]} stand-in did not start"
    done
    exit 1
}
tls=(--tls --cert "$tls_cert" --key "$tls_key")
(
    umask 077
    mkdir -p "$state/standins/answers"
    printf '%s\n' "<options><signservercount>0</signservercount><backupsignservercount>0</backupsignservercount></options>" \
        > "$state/standins/options.xml"
)
# The demo account has given the service its Amazon S3 keys (the store's),
# so files can be shared from the demo disk. A disk the set-up wizard
# creates on the account the maker manages lands in the same store: the
# stand-in hands out the store's keys with it.
start_standin account accountserver.py "${tls[@]}" --user "$user" --answer-dir "$state/standins/answers" \
    "$(secret_args account --password "$password" --ticket "$ticket" --signing-key "$share_signing_key" \
        --aws-account "local store" "$OBJSTORE_S3_ACCESS_KEY" "$OBJSTORE_S3_SECRET_KEY" \
        --access-key "$OBJSTORE_S3_ACCESS_KEY" --secret-key "$OBJSTORE_S3_SECRET_KEY")"
start_standin sign signserver.py "${tls[@]}" "$(secret_args sign --ticket "$ticket" --secret "$OBJSTORE_S3_SECRET_KEY")"
# The online check and the server-side options are fetched over plain HTTP.
start_standin check signserver.py --options-file "$state/standins/options.xml" "$(secret_args check --ticket "$ticket")"
# The helper knows this computer by its machine key, the settings'
# configGUID: the one the service saved at an earlier run, else a new one of
# this run folder's own, which the new settings below give the service.
machine_key=""
if [ -f "$appdata/orvane-settings.xml" ]; then
    machine_key=$(sed -n 's|.*<configGUID>\([0-9A-Fa-f]\{32\}\)</configGUID>.*|\1|p' "$appdata/orvane-settings.xml" | head -n 1)
fi
[ -n "$machine_key" ] || machine_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# The demo disk reaches the store in plain HTTP, and so the client speaks
# plain HTTP to a helper host on this machine too (the uploads of larger
# files go through it).
start_standin helper helperserver.py --s3-host "$OBJSTORE_S3_HOST" --ca-file "$OBJSTORE_CA_FILE" \
    "$(secret_args helper --ticket "$ticket" --machine-key "$machine_key")"
start_standin report reportserver.py "${tls[@]}"
# The update feed the desktop monitor's "Check for Updates" reads: it offers
# the build this tree makes, so a check finds the program up to date.
build_number=$(sed -n 's/.*kBuildNumber = \([0-9][0-9]*\);.*/\1/p' "$root/net/ProductIdentity.h")
(
    umask 077
    cat > "$state/standins/feed.xml" <<FEED
<?xml version="1.0" encoding="utf-8" ?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Orvane</title><item><title>Orvane build ${build_number:-0}</title>
<sparkle:releaseNotesLink>https://localhost/notes</sparkle:releaseNotesLink>
<enclosure url="https://localhost/orvane_amd64.deb" length="0" type="application/octet-stream" sparkle:version="${build_number:-0}" sparkle:shortVersionString="build ${build_number:-0}" md5="00000000000000000000000000000000" />
</item></channel>
</rss>
FEED
)
start_standin feed feedserver.py "${tls[@]}" --feed "$state/standins/feed.xml"
p() { cat "$state/standins/$1.port"; }
# The change channels: a second service on the same disk joins the first's
# (ORVANE_CHANGE_NOTIFICATION_HOST, "localhost:PORT" of a running one), as
# computers sharing a disk share the maker's service.
channel_key="5C1E0D2A-93B4-4F6E-8A71-0D3C2B9E4F15"
if [ -z "$channel_host" ]; then
    start_standin vigilo vigiloserver.py "${tls[@]}" --channel-key "$channel_key"
    wait_standins
    channel_host="localhost:$(p vigilo)"
fi
wait_standins

# ---- what the service trusts -------------------------------------------------------
# The stand-ins speak TLS with the store's certificate: it is the bundle of
# this folder's service. A bundle beside the program would be taken first.
if [ -e "$build/cacert.pem" ]; then
    note "$build/cacert.pem would be used instead of the store's certificate; remove it"
    exit 1
fi
cp "$OBJSTORE_CA_FILE" "$appdata/cacert.pem.new"
mv "$appdata/cacert.pem.new" "$appdata/cacert.pem"

# Through sudo the invoking user owns the service; "" is root itself.
owner=""
[ "$(id -u)" != 0 ] || [ "${SUDO_USER:-root}" = root ] || owner=$SUDO_USER

# The host switches, and for a service started through sudo its owner, are
# added to the machine store (a later line of the same value wins). The
# service takes the switches only from a store that no one but root and its
# own account can have written: the build folder must be such a place.
registry="$appdata/registry"
mkdir -p "$registry"
chmod 755 "$appdata" "$registry"
{
    if [ -s "$registry/machine.reg" ]; then cat "$registry/machine.reg"; else echo "orvane-keystore 1"; fi
    echo 'K "SOFTWARE\Orvane\Hosts"'
    echo "V \"AccountService\" 1 s\"localhost:$(p account)\""
    echo "V \"AccountSite\" 1 s\"localhost:$(p account)\""
    # The desktop monitor's update feed.
    echo "V \"UpdateService\" 1 s\"localhost:$(p feed)\""
    echo "V \"SignServerSuffix\" 1 s\".s3.localhost:$(p sign)\""
    echo "V \"BackupSignServerSuffix\" 1 s\"-backup.s3.localhost:$(p sign)\""
    echo "V \"OnlineCheck\" 1 s\"127.0.0.1:$(p check)\""
    echo "V \"ServerSideOptions\" 1 s\"http://127.0.0.1:$(p check)\""
    echo "V \"KestrumDomainSuffix\" 1 s\".s3.localhost:$(p helper)\""
    echo "V \"S3Helper\" 1 s\"s3.s3.localhost:$(p helper)\""
    echo "V \"NimboxHelper\" 1 s\"nx.s3.localhost:$(p helper)\""
    echo "V \"EuropeanHelper\" 1 s\"eu.s3.localhost:$(p helper)\""
    echo "V \"ReportServer\" 1 s\"localhost:$(p report)\""
    # The store's S3 port speaks plain HTTP: named so, every disk reaches it
    # that way, also one that a set-up wizard makes under the default
    # settings (which ask for SSL).
    echo "V \"S3Endpoint\" 1 s\"http://$OBJSTORE_S3_HOST\""
    echo "V \"ChangeNotificationHost\" 1 s\"$channel_host\""
    # An empty value takes back the cap of an earlier run.
    echo "V \"SyncWaitCapSeconds\" 1 s\"$sync_wait_cap\""
    if [ "$(id -u)" = 0 ]; then
        # An empty value (root itself) replaces the owner of an earlier run.
        echo 'K "SOFTWARE\Orvane"'
        echo "V \"ServiceOwner\" 1 s\"$owner\""
    fi
} > "$registry/machine.reg.new"
chmod 644 "$registry/machine.reg.new"
mv "$registry/machine.reg.new" "$registry/machine.reg"
# The peers' keys go to the secrets store, which only the service's account
# reads (keys an earlier run left in machine.reg are moved there by the
# service itself).
(
    umask 077
    {
        if [ -s "$registry/secrets.reg" ]; then cat "$registry/secrets.reg"; else echo "orvane-keystore 1"; fi
        echo 'K "SOFTWARE\Orvane\Hosts"'
        echo "V \"ChangeNotificationKey\" 1 s\"$channel_key\""
        echo "V \"ShareSigningKey\" 1 s\"$share_signing_key\""
    } > "$registry/secrets.reg.new"
)
chmod 600 "$registry/secrets.reg.new"
mv "$registry/secrets.reg.new" "$registry/secrets.reg"
me=$(id -u)
dir="$registry"
while :; do
    read -r uid mode <<<"$(stat -c '%u %a' "$dir")"
    if { [ "$uid" != 0 ] && [ "$uid" != "$me" ]; } || { [ $(( 8#$mode & 8#022 )) != 0 ] && [ $(( 8#$mode & 8#1000 )) = 0 ]; }; then
        note "$dir may be written by other accounts: the service would ignore its host switches"
        exit 1
    fi
    [ "$dir" = / ] && break
    dir=$(dirname "$dir")
done

# ---- the disk ---------------------------------------------------------------------
# The disk's folder lies in the store's bucket of the access key.
key_md5=$(printf %s "$OBJSTORE_S3_ACCESS_KEY" | md5sum | cut -d' ' -f1)
container="ov2-$key_md5-us"
# The store's key reaches its client through the environment, not ps.
swift_store() { ST_AUTH="$OBJSTORE_SWIFT_AUTH_URL" ST_USER="$OBJSTORE_SWIFT_USER" ST_KEY="$OBJSTORE_SWIFT_KEY" swift "$@"; }
# A disk that holds nothing yet is new: once the service has opened it, its
# key file is made under the disk's password, as the monitor does for a disk
# it creates. Without that key the service would store names and data in
# plain, and every other computer given the password would refuse the disk.
# Whatever looks at the empty root before then writes only the root's change
# token, which does not keep the names from being encrypted.
# A disk that holds objects keeps the key file it has (or, missing one, is
# refused by the service rather than given a fresh key).
# The bucket is made when the first listing finds none (each run of the
# store's client is a Python program of its own: one run where one does).
disk_objects=$(swift_store list --prefix "$disk_name/" "$container" 2>/dev/null) || {
    swift_store post "$container"
    disk_objects=$(swift_store list --prefix "$disk_name/" "$container") || {
        note "the store does not list the disk's folder $container/$disk_name"
        exit 1
    }
}
new_disk=0
[ -n "$disk_objects" ] || new_disk=1

# ---- the settings, once ------------------------------------------------------------
settings="$appdata/orvane-settings.xml"
first_run=0
if [ ! -e "$settings" ]; then
    first_run=1
    demo="$state/demo"
    if [ "$demo_backup" != 0 ]; then
        # The backup job's folder; a service without the job has no use for it.
        mkdir -p "$demo/letters"
        printf 'Dear reader,\nthis folder is backed up into a vault in the local store.\n' > "$demo/letters/hello.txt"
        "$PY" -c 'import random, sys
r = random.Random(7)
sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(1 << 20)))' > "$demo/random.bin"
        : > "$demo/empty.txt"
    fi
    syncdemo="$state/syncdemo"
    mkdir -p "$syncdemo"
    printf 'This folder is kept in step with the folder /Sync of the demo disk.\n' > "$syncdemo/welcome.txt"
    jobs=""
    if [ "$demo_backup" != 0 ]; then
        jobs="<backupJobs><value>
<BackupJobConfig>
<jobName>Demo folder</jobName>
<backupJobID>1</backupJobID>
<backupJobType>1</backupJobType>
<useSnapshots>0</useSnapshots>
<backupDirectories><value><BackupDirectoryConfig><directoryName>$demo</directoryName></BackupDirectoryConfig></value></backupDirectories>
</BackupJobConfig>
</value></backupJobs>"
    fi
    # The disk's decrypted copies and databases: the service's alone.
    mkdir -p "$state/cache"
    chmod 700 "$state/cache"
    # The disk's own FUSE drive needs a usable /dev/fuse (any account: a
    # service that is not root mounts for itself); davfs2's mount helper
    # needs root and the helper itself.
    drive=""
    use_fuse=0
    if [ -r /dev/fuse ] && [ -w /dev/fuse ] && [ "${ORVANE_MOUNT_WITH:-fuse}" != davfs2 ]; then
        use_fuse=1
        drive="$state/drive"
        mkdir -p "$drive"
    elif [ "$(id -u)" = 0 ] && command -v mount.davfs >/dev/null 2>&1; then
        drive="$state/drive"
        mkdir -p "$drive"
    fi
    # The disk keeps the default cache check interval: with checks turned
    # off its directory cache would never write changed folders back, and so
    # never name them on the disk's change channel for the other computers.
    cat > "$settings.new" <<XML
<?xml version="1.0" encoding="utf-8" ?>
<configuration>
<GlobalConfig>
<configGUID>$machine_key</configGUID>
<cacheDirectory>$state/cache/</cacheDirectory>
<listenPort>$listen_port</listenPort>
<useFileSystemDriver>$use_fuse</useFileSystemDriver>
<useSSL>0</useSSL>
<PublishConfig><publishActive>1</publishActive><bucketID>1</bucketID></PublishConfig>
<loginAccount><userName>$user</userName><password>$password</password><domain></domain></loginAccount>
<amazonAccounts><value><amazonAccount><accessKey>$OBJSTORE_S3_ACCESS_KEY</accessKey><secretKey>$OBJSTORE_S3_SECRET_KEY</secretKey><nickname>local store</nickname></amazonAccount></value></amazonAccounts>
<buckets><value>
<BucketConfig>
<bucketName>$container/$disk_name</bucketName>
<bucketID>1</bucketID>
<accountType>0</accountType>
<accessKey>$OBJSTORE_S3_ACCESS_KEY</accessKey>
<encryptionKey>$disk_password</encryptionKey>
<networkDrive><mapDrive></mapDrive><mountVolume></mountVolume><mountPath>$drive</mountPath></networkDrive>
$jobs
<syncConfig><value><BackupDirectoryConfig><directoryName>$syncdemo</directoryName><basePath>/Sync/</basePath></BackupDirectoryConfig></value></syncConfig>
</BucketConfig>
</value></buckets>
</GlobalConfig>
</configuration>
XML
    chmod 600 "$settings.new"
    mv "$settings.new" "$settings"
fi

# A root service mounts the disk only at a folder of its owner's: through
# sudo that is the invoking user, also for a folder an earlier run made.
if [ "$(id -u)" = 0 ] && [ -d "$state/drive" ]; then
    chown "${owner:-root}:" "$state/drive" ||
        note "$state/drive could not be given to ${owner:-root}: the disk will not be mounted there"
fi

# ---- the service -------------------------------------------------------------------
"$monitor" --service "--servicePort=$port" &
service_pid=$!
note "OrvaneMonitor --service on 127.0.0.1:$port (pid $service_pid); XDG folders in $state/xdg"

first_backup=0
[ "$first_run" = 1 ] && [ "$demo_backup" != 0 ] && first_backup=1
if [ "$new_disk" = 1 ] || [ "$first_backup" = 1 ]; then
    # Once the service has started its disk: the new disk's key file first,
    # so that nothing reaches the disk in plain (the first sync pass waits
    # for it: half a minute after the start, or under ORVANE_SYNC_WAIT_CAP
    # until the key file is there); then, on the first run, the vault of
    # the backup job and its first backup.
    status="$XDG_RUNTIME_DIR/orvane/.orvane.service.status"
    for i in $(seq 1200); do
        grep -q '<text>running</text>' "$status" 2>/dev/null && break
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q '<text>running</text>' "$status" 2>/dev/null; then
        history="$state/cache/logs/backuplog.csv"
        history_lines=$({ cat "$history" 2>/dev/null || true; } | wc -l)
        set +e
        # The disk's password goes in on standard input (printf is no
        # separate process), the script itself as an argument.
        printf '%s\n' "$disk_password" | PYTHONPATH="$client" "$PY" -c "$(cat <<'PY'
import sys
import orvane_xmlrpc as ox
port, new_disk, first_backup = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3] == "1"
password = sys.stdin.readline().rstrip("\n")
c = ox.ServiceClient(port)
c.hello()
h = c.call("ManagerRetain")["objectHandle"]
if new_disk:
    # File names are encrypted too while the disk's root is untouched.
    try:
        made = c.call("mgr.ChangeBucketPassword", objectHandle=h, bucketID=1, oldPassword="", password=password,
                      encryptFilenames=True)["return"]
    except Exception as e:
        print("run-service: %s" % e)
        made = False
    if not made:
        sys.exit(3)
    print("run-service: the new disk's key file is made")
if first_backup:
    c.call("mgr.CreateBackupVault", objectHandle=h, bucketID=1)
    c.call("mgr.RunBackup", objectHandle=h, bucketID=1, backupJobID=0)
    print("run-service: the first backup of the demo folder has started; its result follows when it ends")
PY
)" "$port" "$new_disk" "$first_backup" >&2
        setup=$?
        set -e
        if [ "$setup" = 3 ]; then
            # A disk left without its key must not be written to.
            note "the new disk's key file could not be made; the service is stopped"
            exit 1
        fi
        [ "$setup" = 0 ] || note "the first backup could not be started"
        if [ "$setup" = 0 ] && [ "$first_backup" = 1 ]; then
            # Its result line, said here when the service writes it, so that
            # nobody has to guess whether the backup completed. One process
            # of its own, stopped with the stand-ins.
            "$PY" - "$history" "$history_lines" <<'PY' >&2 &
import sys, time
history, before = sys.argv[1], int(sys.argv[2])
while True:
    try:
        with open(history, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()[before:]
    except OSError:
        lines = []
    # logID,startTime,duration,bucket,filesFound,bytesFound,filesBackedUp,
    # bytesBackedUp,errorCount,result,jobName,vaultBackupID, (restores and clean-ups
    # have lines too; lines of older versions end at jobName)
    runs = [l.split(",") for l in lines if len(l.split(",")) >= 11 and not l.split(",")[9].startswith(("RESTORE", "CLEANUP"))]
    if runs:
        f = runs[0]
        backup = f[11] if len(f) > 12 and f[11] not in ("", "0") else "none"
        print("run-service: the first backup of the demo folder ended: %s, %s of %s files backed up (%s bytes), "
              "%s errors, in %s s, vault backup id %s; its line is in %s"
              % (f[9], f[6], f[4], f[7], f[8], f[2], backup, history), flush=True)
        break
    time.sleep(1)
PY
            standin_pids+=($!)
        fi
    else
        note "the service did not start: $(cat "$status" 2>/dev/null)"
    fi
fi

# ---- the desktop monitor -----------------------------------------------------------
# Started after the set-up above, whose own session takes the manager: the
# monitor would otherwise find itself taken over at once.
if [ "${ORVANE_DESKTOP_MONITOR:-0}" = 1 ]; then
    if [ -n "$owner" ]; then
        # The service's run-time folder is root's: the owner's monitor could
        # keep neither its instance lock nor its settings there.
        note "no desktop monitor for a root service of $owner: start OrvaneMonitor as $owner with XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
    else
        (umask 077 && exec "$monitor" "--servicePort=$port" >"$state/monitor.log" 2>&1) &
        monitor_pid=$!
        note "the desktop monitor runs (pid $monitor_pid), in the tray or its own window; its output is in $state/monitor.log"
    fi
fi

set +e
wait "$service_pid"
code=$?
service_pid=""
exit "$code"
