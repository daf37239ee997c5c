#!/usr/bin/python3
"""Reads what the monitor's text views hold and activates its menu items
through the accessibility bus of a desktop.py session.

Usage:
  texts.py STATE menu NAME   activates the monitor's menu item NAME (exit 1
                             when there is none)
  texts.py STATE text        prints the whole text of every text view of the
                             monitor, one after another
"""
import os
import sys

STATE = sys.argv[1]
for line in open(os.path.join(STATE, "env")):
    if "=" in line:
        key, _, value = line.strip().partition("=")
        os.environ[key] = value

import pyatspi  # noqa: E402  (reads the session bus address at import)


def nodes():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != "OrvaneMonitor":
            continue
        stack = [app]
        while stack:
            node = stack.pop()
            try:
                yield node
                stack.extend(node.getChildAtIndex(i) for i in reversed(range(node.childCount)))
            except Exception:
                continue


def main():
    command = sys.argv[2]
    if command == "menu":
        for node in nodes():
            if node.getRoleName() == "menu item" and (node.name or "") == sys.argv[3]:
                node.queryAction().doAction(0)
                return
        sys.exit(1)
    if command == "text":
        for node in nodes():
            if node.getRoleName() != "text":
                continue
            try:
                text = node.queryText()
                sys.stdout.write(text.getText(0, text.characterCount) + "\n")
            except NotImplementedError:
                continue
        return
    sys.exit(2)


if __name__ == "__main__":
    main()
