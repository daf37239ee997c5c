#!/usr/bin/python3
"""A private desktop for the monitor's window tests.

Starts an X server (Xvfb) on a free display, a D-Bus session bus of its own
with the accessibility bus, and, with --watcher, a StatusNotifierWatcher as
KDE, Xfce and GNOME's AppIndicator extension have one; with --trayer, an
XEmbed tray (trayer) instead. When all of it runs it writes STATE/env
(DISPLAY=..., DBUS_SESSION_BUS_ADDRESS=...) and STATE/watcher.log records each
item that registers. SIGTERM stops everything it started.

Usage: desktop.py STATE [--watcher] [--trayer]
"""
import os
import signal
import subprocess
import sys
import time

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def screen_size():
    """The screen of the desktop: 1600x1000, or ORVANE_TEST_SCREEN (WxH) for
    screenshots of windows that a doubled scale makes larger than that."""
    wanted = os.environ.get("ORVANE_TEST_SCREEN", "")
    parts = wanted.split("x")
    if len(parts) == 2 and all(p.isdigit() and 0 < int(p) <= 8192 for p in parts):
        return wanted
    return "1600x1000"


def start_x(state):
    """Without -noreset the server resets whenever its last client leaves,
    and a window program that connects during a reset cannot open the
    display: on a busy machine a test's first window then never came, its
    program ended at the toolkit's start with nothing said."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen_size() + "x24",
                             "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(state, "xvfb.log"), "w"))
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start: see xvfb.log")
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()


def bus_environment(state, display):
    """The environment of the session bus, which the services it starts
    inherit. The accessibility bus launcher and the registry daemon open
    DISPLAY, and the registry exits when that display is gone or goes: every
    question to it then ends in "Message recipient disconnected". The
    caller's DISPLAY may name a desktop stopped since (a test that made
    windows in its own process on an earlier desktop) or by now another
    test's: this desktop's own display is the one they must use. The runtime
    folder is this desktop's too, since the launcher names its bus's socket
    there after the display number, and an earlier desktop of the same run on
    that number, still going away, would take the new socket with its own."""
    runtime = os.path.join(state, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime)
    for stale in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(stale, None)
    return env


def start_bus(state, display):
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           env=bus_environment(state, display),
                           stdout=subprocess.PIPE, stderr=open(os.path.join(state, "dbus.log"), "w"))
    address = bus.stdout.readline().decode().strip()
    if not address:
        raise SystemExit("dbus-daemon did not start: see dbus.log")
    return bus, address


class Watcher:
    """Records the items that register, as a desktop's tray host would."""

    def __init__(self, connection, log):
        self.items = []
        self.log = log
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        connection.register_object("/StatusNotifierWatcher", info.interfaces[0], self.call, self.get, None)
        Gio.bus_own_name_on_connection(connection, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       None, None)

    def call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            name = params.unpack()[0]
            # An item may give its object path only: the sender is the service.
            item = sender + name if name.startswith("/") else name
            self.items.append(item)
            self.log.write(item + "\n")
            self.log.flush()
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def get(self, connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)


def main():
    state = sys.argv[1]
    os.makedirs(state, exist_ok=True)
    children = []
    xvfb, display = start_x(state)
    children.append(xvfb)
    bus, address = start_bus(state, display)
    children.append(bus)
    env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address)
    if "--trayer" in sys.argv:
        children.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                          "--width", "200", "--height", "40", "--transparent", "false"],
                                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    loop = GLib.MainLoop()
    if "--watcher" in sys.argv:
        connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        Watcher(connection, open(os.path.join(state, "watcher.log"), "a"))
    def stop(*_):
        loop.quit()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
    if "--trayer" in sys.argv:
        time.sleep(1)
    with open(os.path.join(state, "env.tmp"), "w") as out:
        out.write("DISPLAY=%s\nDBUS_SESSION_BUS_ADDRESS=%s\n" % (display, address))
    os.rename(os.path.join(state, "env.tmp"), os.path.join(state, "env"))
    try:
        loop.run()
    finally:
        for child in reversed(children):
            child.terminate()
        for child in children:
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()


if __name__ == "__main__":
    main()
