#!/usr/bin/python3
"""The desktop monitor at rest and at work (scripts/bench.sh monitor).

Runs the service on this machine alone (scripts/run-service.sh: the local
object store, the stand-ins, one disk with a backup job of a demo folder,
whose first backup it starts), a private X display and D-Bus session
(monitor/tests/gui/desktop.py, no tray host, so the main window shows), and
the monitor in front of both, its X connection through xtrace, which counts
every request the monitor sends to the X server.

1. Idle: once the first backup is over and the window has not changed for
   a while, the monitor's CPU time (user + system, from /proc) and its X
   requests over SECONDS (default 60). Target: under 1 % of one core, and
   no drawing while nothing changes.
2. Command to panel: "Start Backup" pressed through the accessibility bus,
   the time until the backup's row ("Running backup job" or "Backup
   Search") shows in the window; then its "Cancel" pressed and the time
   until the row is gone; REPEAT times (default 5). Target: under 1 s.

Usage: monitor_bench.py BUILD_DIR [SECONDS] [REPEAT]
Needs Xvfb, dbus-daemon, xtrace and python3-pyatspi (scripts/setup-debian.sh).
"""
import collections
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUI = os.path.join(ROOT, "monitor", "tests", "gui")
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise SystemExit("no free display number")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def poll(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def wait_for(what, predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    raise SystemExit("timed out waiting for " + what)


class Requests:
    """The requests in xtrace's log: a count per request name."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def take(self):
        counts = collections.Counter()
        with open(self.path, errors="replace") as f:
            f.seek(self.offset)
            for line in f:
                m = re.search(r"Request\(\d+\): (\w+)", line)
                if m:
                    counts[m.group(1)] += 1
            self.offset = f.tell()
        return counts


def main(argv):
    build = os.path.abspath(argv[1])
    seconds = int(argv[2]) if len(argv) > 2 else 60
    repeat = int(argv[3]) if len(argv) > 3 else 5
    monitor = os.path.join(build, "OrvaneMonitor")
    for tool in ("Xvfb", "dbus-daemon", "xtrace"):
        if subprocess.run(["which", tool], stdout=subprocess.DEVNULL).returncode != 0:
            raise SystemExit("%s is not installed (scripts/setup-debian.sh)" % tool)

    work = tempfile.mkdtemp(prefix="orvane-monitor-bench-")
    children = []
    try:
        port = free_port()
        env = dict(os.environ, ORVANE_RUN_DIR=os.path.join(work, "run"), ORVANE_SERVICE_PORT=str(port),
                   ORVANE_LISTEN_PORT=str(free_port()))
        env.pop("DISPLAY", None)
        service_log = open(os.path.join(work, "service.log"), "w")
        service = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run-service.sh"), build], env=env,
                                   stdout=service_log, stderr=subprocess.STDOUT, start_new_session=True)
        children.append(service)
        state = os.path.join(work, "desktop")
        desktop = subprocess.Popen(["/usr/bin/python3", os.path.join(GUI, "desktop.py"), state],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(desktop)
        wait_for("the desktop", lambda: os.path.exists(os.path.join(state, "env")), 60)
        desk = dict(l.strip().split("=", 1) for l in open(os.path.join(state, "env")) if "=" in l)

        # xtrace between the monitor and the X server.
        fake = ":%d" % free_display()
        trace_log = os.path.join(work, "xtrace.log")
        xtrace = subprocess.Popen(["xtrace", "-n", "-k", "-d", desk["DISPLAY"], "-D", fake, "-o", trace_log],
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xtrace.err"), "w"))
        children.append(xtrace)
        wait_for("xtrace", lambda: os.path.exists("/tmp/.X11-unix/X" + fake[1:]), 30)

        run = os.path.join(work, "run", "xdg")
        wait_for("the service", lambda: os.path.exists(os.path.join(run, "runtime", "orvane",
                                                                    ".orvane.service.status")), 300)
        menv = dict(os.environ, DISPLAY=fake, DBUS_SESSION_BUS_ADDRESS=desk["DBUS_SESSION_BUS_ADDRESS"],
                    WAYLAND_DISPLAY="", XDG_DATA_HOME=os.path.join(run, "data"),
                    XDG_CONFIG_HOME=os.path.join(run, "config"), XDG_STATE_HOME=os.path.join(run, "state"),
                    XDG_CACHE_HOME=os.path.join(run, "cache"), XDG_RUNTIME_DIR=os.path.join(run, "runtime"))
        mon = subprocess.Popen([monitor, "--servicePort=%d" % port], env=menv, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(work, "monitor.err"), "w"))
        children.append(mon)

        os.environ["DBUS_SESSION_BUS_ADDRESS"] = desk["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["DISPLAY"] = desk["DISPLAY"]
        import pyatspi  # noqa: E402  (reads the session bus address at import)

        def app():
            for a in pyatspi.Registry.getDesktop(0):
                if a is not None and a.name == "OrvaneMonitor":
                    return a
            return None

        def walk(node, depth=0):
            if node is None or depth > 40:
                return
            yield node
            for i in range(node.childCount):
                try:
                    yield from walk(node.getChildAtIndex(i), depth + 1)
                except Exception:
                    continue

        def find(role, prefix):
            a = app()
            if a is None:
                return None
            for node in walk(a):
                try:
                    if node.getRoleName() == role and (node.name or "").startswith(prefix) and \
                            node.getState().contains(pyatspi.STATE_SHOWING):
                        return node
                except Exception:
                    continue
            return None

        def press(node):
            action = node.queryAction()
            action.doAction(0)

        def backup_row():
            return find("panel", "Running backup job") or find("panel", "Backup Search")

        # The rows are children of the window's main panel, beside the
        # panel of the error list: watched there, one look costs a few
        # calls on the bus instead of a walk of the whole window.
        def rows_parent():
            node = find("panel", "Errors & Warnings")
            while node is not None and node.childCount <= 3:
                node = node.parent
            return node

        def row_shown(parent):
            # A row that goes while it is looked at answers nothing: look again.
            while True:
                try:
                    for i in range(parent.childCount):
                        child = parent.getChildAtIndex(i)
                        if child is None:
                            raise LookupError
                        name = child.name or ""
                        if name.startswith(("Running backup job", "Backup Search")) and \
                                child.getState().contains(pyatspi.STATE_SHOWING):
                            return True
                    return False
                except Exception:
                    continue

        def tools():
            a = app()
            return [n.name for n in walk(a) if n.getRoleName() == "push button"] if a is not None else []

        print("waiting for the monitor to connect and the first backup to end ...", flush=True)
        wait_for("the Start Backup tool", lambda: find("push button", "Start Backup") is not None and
                 backup_row() is None, 900)
        # Settled: the backup texts no longer change every pass (they show
        # minutes), the sync pass of the demo folder has passed.
        time.sleep(45)
        wait_for("rest", lambda: backup_row() is None, 600)

        requests = Requests(trace_log)
        requests.take()
        pid = mon.pid
        cpu0, wall0 = cpu_seconds(pid), time.time()
        time.sleep(seconds)
        cpu1, wall1 = cpu_seconds(pid), time.time()
        counts = requests.take()
        wall = wall1 - wall0
        print()
        print("idle monitor, window shown, %.0f s:" % wall)
        print("  CPU time           %.3f s (%.3f %% of one core)" % (cpu1 - cpu0, 100.0 * (cpu1 - cpu0) / wall))
        total = sum(counts.values())
        print("  X requests         %d (%.1f per second)" % (total, total / wall))
        for name, n in counts.most_common(12):
            print("    %-24s %d" % (name, n))

        # Enough new data in the demo folder that each backup runs a while.
        with open(os.path.join(work, "run", "demo", "bench-data.bin"), "wb") as out:
            for _ in range(400):
                out.write(os.urandom(1 << 20))
        print()
        print("command to activity panel (fast polling), %d runs:" % repeat)
        starts, stops = [], []
        for run in range(repeat):
            if not poll(lambda: find("push button", "Start Backup") is not None, 180):
                print("  run %d: no Start Backup tool within 180 s; buttons: %s" % (run + 1, tools()), flush=True)
                break
            tool = find("push button", "Start Backup")
            parent = rows_parent()
            if tool is None or parent is None:
                print("  run %d: the window's parts were not found" % (run + 1), flush=True)
                break
            t0 = time.time()
            press(tool)
            while not row_shown(parent):
                if time.time() - t0 > 60:
                    raise SystemExit("no backup row within 60 s")
            starts.append(time.time() - t0)
            print("  run %d: Start Backup -> row %.2f s" % (run + 1, starts[-1]), flush=True)
            # The row's own "Cancel" (not the pending list's "Cancel All").
            cancel = None
            while cancel is None:
                row = backup_row()
                if row is None:
                    break
                cancel = next((n for n in walk(row) if n.getRoleName() == "push button" and n.name == "Cancel"),
                              None)
            if cancel is None:
                continue
            t0 = time.time()
            press(cancel)
            while row_shown(parent):
                if time.time() - t0 > 120:
                    raise SystemExit("the backup row stayed 120 s after Cancel")
            stops.append(time.time() - t0)
            print("  run %d: Cancel -> row gone %.2f s" % (run + 1, stops[-1]), flush=True)
            time.sleep(2)

        def line(name, values):
            if not values:
                print("  %-34s none measured" % name)
                return
            values = sorted(values)
            print("  %-34s median %.2f s, min %.2f s, max %.2f s" % (name, values[len(values) // 2], values[0],
                                                                    values[-1]))
        line("Start Backup -> its row shown", starts)
        line("Cancel -> the row gone", stops)
        print()
        print("(each figure includes up to one look at the window's rows over the accessibility bus, "
              "about %.3f s)" % look_time(rows_parent, row_shown))
        return 0
    finally:
        for child in reversed(children):
            # run-service.sh stops the service and its stand-ins itself.
            try:
                child.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        for child in children:
            try:
                child.wait(120)
            except subprocess.TimeoutExpired:
                child.kill()
        print("work folder (logs): %s" % work)


def look_time(rows_parent, row_shown):
    parent = rows_parent()
    if parent is None:
        return 0.0
    t0 = time.time()
    for _ in range(10):
        row_shown(parent)
    return (time.time() - t0) / 10


if __name__ == "__main__":
    sys.exit(main(sys.argv))
