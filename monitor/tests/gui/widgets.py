#!/usr/bin/python3
"""Reads and clicks the monitor's native widgets through the accessibility
bus of a desktop.py session, as a screen reader or dogtail would.

Usage:
  widgets.py STATE dump              every "role: name" of the monitor's windows
  widgets.py STATE click ROLE NAME    activates the first widget with that role
                                    and name (exit 1 when there is none)
"""
import os
import sys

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


def main():
    command = sys.argv[2]
    if command == "dump":
        for _, role, name in widgets():
            if name:
                print("%s: %s" % (role, name))
        return
    if command == "click":
        role, name = sys.argv[3], sys.argv[4]
        for node, r, n in widgets():
            if r == role and n == name:
                node.queryAction().doAction(0)
                return
        sys.exit(1)
    sys.exit(2)


if __name__ == "__main__":
    main()
