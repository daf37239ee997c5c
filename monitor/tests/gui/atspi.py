#!/usr/bin/python3
"""Reads and drives the monitor's window through the accessibility bus.

Usage: atspi.py APP find ROLE NAME-PREFIX   prints the first matching name
       atspi.py APP click NAME              presses the button or tool NAME
       atspi.py APP enabled NAME            exit 0 when a showing button NAME
                                            can be pressed
Exit code 1 when nothing matches. APP is the application's accessible name.
"""
import sys

import pyatspi


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == name:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def main(argv):
    app = application(argv[1])
    if app is None:
        return 1
    if argv[2] == "find":
        role, prefix = argv[3], argv[4]
        for node in walk(app):
            if node.getRoleName() == role and (node.name or "").startswith(prefix):
                showing = node.getState().contains(pyatspi.STATE_SHOWING)
                if showing:
                    print(node.name)
                    return 0
        return 1
    if argv[2] == "enabled":
        for node in walk(app):
            if node.name == argv[3] and node.getRoleName() in ("push button", "toggle button"):
                state = node.getState()
                if state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_SENSITIVE):
                    return 0
        return 1
    if argv[2] == "click":
        for node in walk(app):
            if node.name == argv[3] and node.getRoleName() in ("push button", "toggle button"):
                action = node.queryAction()
                for i in range(action.nActions):
                    if action.getName(i) in ("click", "press", "activate"):
                        action.doAction(i)
                        return 0
                action.doAction(0)
                return 0
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
