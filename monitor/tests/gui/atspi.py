#!/usr/bin/python3
"""Reads and drives the monitor's window through the accessibility bus.

Usage: atspi.py APP find ROLE NAME-PREFIX   prints the first matching name
       atspi.py APP click NAME              presses the button or tool NAME
       atspi.py APP enabled NAME            exit 0 when a showing button NAME
                                            can be pressed
       atspi.py APP sensitive ROLE NAME     exit 0 when the first ROLE NAME (a
                                            menu item of a closed menu too) can
                                            be used, 1 when it is greyed out, 2
                                            when there is none
       atspi.py APP generic LABEL           prints "x y w h focused" of the
                                            toolkit's own (generic) tree or list
                                            that follows the label LABEL: its
                                            items are invisible here, but the
                                            window that draws them is not
       atspi.py APP focused                 prints "role|name" of the element
                                            that has the keyboard
       atspi.py APP checked NAME            exit 0 when a showing check box or
                                            radio button NAME is ticked
       atspi.py APP press WINDOW NAME       presses the button NAME of the
                                            window titled WINDOW
       atspi.py APP texts WINDOW            prints the text of each showing
                                            text field of the window titled
                                            WINDOW, one a line
Exit code 1 when nothing matches. APP is the application's accessible name.
"""
import sys

import pyatspi


def applications(name):
    """Every application on the bus whose accessible name is name, in the
    bus's order."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            yield app


def application(name):
    return next(applications(name), None)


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


def generic_after(app, label):
    """The window of the generic control in the scroll pane that follows the
    showing label named label (its line breaks taken as spaces) among its
    siblings: the first focusable panel inside it (a tree's one window, a
    list's rows below its header)."""
    wanted = " ".join(label.split())
    for node in walk(app):
        if node.getRoleName() != "label" or " ".join((node.name or "").split()) != wanted:
            continue
        if not node.getState().contains(pyatspi.STATE_SHOWING):
            continue
        parent = node.parent
        if parent is None:
            continue
        after = False
        for i in range(parent.childCount):
            sibling = parent.getChildAtIndex(i)
            if after and sibling.getRoleName() == "scroll pane":
                for inner in walk(sibling):
                    if inner is sibling or inner.getRoleName() != "panel":
                        continue
                    state = inner.getState()
                    if state.contains(pyatspi.STATE_FOCUSABLE) and state.contains(pyatspi.STATE_SHOWING):
                        return inner
                return None
            if sibling == node:
                after = True
    return None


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
    if argv[2] == "sensitive":
        for node in walk(app):
            if node.getRoleName() == argv[3] and node.name == argv[4]:
                return 0 if node.getState().contains(pyatspi.STATE_SENSITIVE) else 1
        return 2
    if argv[2] == "enabled":
        for node in walk(app):
            if node.name == argv[3] and node.getRoleName() in ("push button", "toggle button"):
                state = node.getState()
                if state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_SENSITIVE):
                    return 0
        return 1
    if argv[2] == "focused":
        for node in walk(app):
            try:
                if node.getState().contains(pyatspi.STATE_FOCUSED):
                    print("%s|%s" % (node.getRoleName(), node.name or ""))
                    return 0
            except Exception:
                continue
        return 1
    if argv[2] == "checked":
        for node in walk(app):
            if node.name == argv[3] and node.getRoleName() in ("check box", "radio button"):
                state = node.getState()
                if state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_CHECKED):
                    return 0
        return 1
    if argv[2] in ("press", "texts"):
        for window in app:
            if window is None or window.name != argv[3]:
                continue
            for node in walk(window):
                role = node.getRoleName()
                if argv[2] == "press" and node.name == argv[4] and role == "push button":
                    # False: the button is hidden or insensitive and nothing happened.
                    return 0 if node.queryAction().doAction(0) else 1
                if argv[2] == "texts" and role == "text" and node.getState().contains(pyatspi.STATE_SHOWING):
                    text = node.queryText()
                    print(text.getText(0, text.characterCount))
            return 0 if argv[2] == "texts" else 1
        return 1
    if argv[2] == "generic":
        body = generic_after(app, argv[3])
        if body is None:
            return 1
        box = body.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        focused = body.getState().contains(pyatspi.STATE_FOCUSED)
        print("%d %d %d %d %d" % (box.x, box.y, box.width, box.height, 1 if focused else 0))
        return 0
    if argv[2] == "click":
        # A button that can be pressed before one a modal dialog or a hidden
        # page holds (two dialogs may each have a "Retry").
        found = None
        for node in walk(app):
            if node.name == argv[3] and node.getRoleName() in ("push button", "toggle button"):
                state = node.getState()
                if state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_SENSITIVE):
                    found = node
                    break
                if found is None:
                    found = node
        if found is None:
            return 1
        action = found.queryAction()
        chosen = 0
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate"):
                chosen = i
                break
        # False: the button is hidden or insensitive and nothing happened.
        return 0 if action.doAction(chosen) else 1
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
