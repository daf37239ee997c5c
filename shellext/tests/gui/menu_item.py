#!/usr/bin/python3
"""Chooses an item of an open context menu through the accessibility bus.

Usage: menu_item.py APPLICATION LABEL
Finds the menu item named LABEL in the open menus of APPLICATION (for
example org.gnome.Nautilus) and performs its first action. Exits 0 when it
did, 1 when no such item is shown (the labels shown are printed then).
"""
import sys

import pyatspi


def items(node, depth=0):
    if depth > 60:
        return
    try:
        role = node.getRole()
        count = node.childCount
    except Exception:
        return
    if role == pyatspi.ROLE_MENU_ITEM:
        yield node
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield from items(child, depth + 1)


def main():
    application, label = sys.argv[1], sys.argv[2]
    seen = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != application:
            continue
        for item in items(app):
            seen.append(item.name)
            if item.name == label:
                item.queryAction().doAction(0)
                return 0
    print("shown: " + ", ".join(seen))
    return 1


if __name__ == "__main__":
    sys.exit(main())
