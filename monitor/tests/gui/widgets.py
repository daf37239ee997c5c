#!/usr/bin/python3
"""Reads and clicks the monitor's native widgets through the accessibility
bus of a desktop.py session, as a screen reader or dogtail would.

Usage:
  widgets.py STATE dump              every "role: name" of the monitor's windows
  widgets.py STATE click ROLE NAME    activates the first widget with that role
                                    and name, a showing one before a hidden
                                    one (a menu item of a closed menu); exit 1
                                    when there is none or the widget refuses
                                    (hidden, insensitive)
  widgets.py STATE tab TITLE COUNT    gives the window titled TITLE the
                                    keyboard focus, presses Tab COUNT times
                                    and prints "role: name" of the widget
                                    that has the focus after each press
"""
import os
import subprocess
import sys
import time

STATE = sys.argv[1]
for line in open(os.path.join(STATE, "env")):
    if "=" in line:
        key, _, value = line.strip().partition("=")
        os.environ[key] = value

import pyatspi  # noqa: E402  (reads the session bus address at import)


def widgets():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != "OrvaneMonitor":
            continue
        stack = [app]
        while stack:
            node = stack.pop()
            try:
                yield node, node.getRoleName(), node.name or ""
                stack.extend(node.getChildAtIndex(i) for i in reversed(range(node.childCount)))
            except Exception:
                continue


def first_match(role, name):
    """The first widget of that role and name that is showing, else the
    first one at all (the items of a menu that is not open)."""
    hidden = None
    for node, r, n in widgets():
        if r != role or n != name:
            continue
        try:
            if node.getState().contains(pyatspi.STATE_SHOWING):
                return node
        except Exception:
            continue
        if hidden is None:
            hidden = node
    return hidden


def main():
    command = sys.argv[2]
    if command == "dump":
        for _, role, name in widgets():
            if name:
                print("%s: %s" % (role, name))
        return
    if command == "click":
        node = first_match(sys.argv[3], sys.argv[4])
        # The toolkit answers False for a widget that is hidden or
        # insensitive and does nothing: a caller must not take that for a
        # click.
        if node is None or not node.queryAction().doAction(0):
            sys.exit(1)
        return
    if command == "tab":
        title, count = sys.argv[3], int(sys.argv[4])
        subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title, "windowfocus", "--sync"],
                       check=True, stdout=subprocess.DEVNULL)
        for _ in range(count):
            subprocess.run(["xdotool", "key", "Tab"], check=True)
            shown = ""
            # The toolkit tells the bus of the move a moment later.
            time.sleep(0.25)
            for _ in range(10):
                for node, role, name in widgets():
                    try:
                        if node.getState().contains(pyatspi.STATE_FOCUSED):
                            shown = "%s: %s" % (role, name)
                            break
                    except Exception:
                        continue
                if shown:
                    break
                time.sleep(0.1)
            print(shown)
            sys.stdout.flush()
        return
    sys.exit(2)


if __name__ == "__main__":
    main()
