#!/usr/bin/python3
"""Reads and clicks the tray items a desktop.py watcher recorded.

Usage:
  sni.py STATE show          prints "title|icon name|status" of the last item
  sni.py STATE click LABEL   activates the item's menu entry LABEL ("_" ignored)
Exit 1 when there is no item (or no such entry).
"""
import os
import sys
import time

from gi.repository import Gio, GLib


def bus(state):
    env = dict(line.strip().split("=", 1) for line in open(os.path.join(state, "env")) if "=" in line)
    return Gio.DBusConnection.new_for_address_sync(
        env["DBUS_SESSION_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def last_item(state):
    path = os.path.join(state, "watcher.log")
    if not os.path.exists(path):
        return None
    lines = [l.strip() for l in open(path) if l.strip()]
    if not lines:
        return None
    service, _, obj = lines[-1].partition("/")
    return service, "/" + obj


def prop(connection, item, name):
    reply = connection.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None,
                                 Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def find_entry(layout, label):
    entry_id, props, children = layout
    if props.get("label", "").replace("_", "") == label.replace("_", "").replace("&", ""):
        return entry_id
    for child in children:
        found = find_entry(child, label)
        if found is not None:
            return found
    return None


def main():
    state, command = sys.argv[1], sys.argv[2]
    connection = bus(state)
    item = last_item(state)
    if item is None:
        sys.exit(1)
    if command == "show":
        print("%s|%s|%s" % (prop(connection, item, "Title"), prop(connection, item, "IconName"),
                            prop(connection, item, "Status")))
        return
    if command == "click":
        menu = prop(connection, item, "Menu")
        reply = connection.call_sync(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                                     GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        entry = find_entry(reply.unpack()[1], sys.argv[3])
        if entry is None:
            sys.exit(1)
        connection.call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                             GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), int(time.time()))),
                             None, Gio.DBusCallFlags.NONE, 5000, None)
        return
    sys.exit(2)


if __name__ == "__main__":
    main()
