#!/usr/bin/python3
"""Reads and drives one window of an application through the accessibility
bus, for windows that share button names with others (two "OK"s).

Usage: windowdriver.py APP TITLE texts              prints "role: name" of
                                                     every showing element
       windowdriver.py APP TITLE press NAME         presses button (radio
                                                     button, check box) NAME
       windowdriver.py APP TITLE pressnth ROLE INDEX presses the INDEX-th
                                                     showing element of ROLE
                                                     (0 first), for buttons
                                                     whose text is beside them
       windowdriver.py APP TITLE states ROLE        prints "INDEX checked" or
                                                     "INDEX unchecked" of each
                                                     showing element of ROLE
       windowdriver.py APP TITLE settext INDEX TEXT sets the INDEX-th text
                                                     field (0 first)
       windowdriver.py APP TITLE text INDEX         prints that field's text
       windowdriver.py APP TITLE setpassword INDEX TEXT  the same for the
                                                     INDEX-th masked field
       windowdriver.py APP TITLE fields             prints "INDEX ROLE: TEXT"
                                                     of the showing fields
       windowdriver.py APP TITLE select INDEX ITEM  chooses ITEM in the INDEX-th
                                                     combo box, as a click on
                                                     its entry does
       windowdriver.py APP TITLE selectwith INDEX PART  the same for the
                                                     first entry that holds
                                                     PART
       windowdriver.py APP TITLE setvalue INDEX N   moves the INDEX-th slider
                                                     to N
TITLE is the window's exact title, or "@alert" for the message box shown
(the bus names a message box by its kind, not its caption). Exit code 1
when nothing matches.
"""
import sys

import pyatspi

# Run as a script, Python looks in this script's folder first: atspi.py
# beside it, whose own main runs only when it is the script.
from atspi import applications, walk


def window(app_name, title):
    # Each application of that name: the window may belong to any of them.
    for app in applications(app_name):
        for win in app:
            if win is None:
                continue
            if title == "@alert":
                if win.getRoleName() == "alert" and showing(win):
                    return win
            elif win.name == title:
                return win
    return None


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def main(argv):
    win = window(argv[1], argv[2])
    if win is None:
        return 1
    command = argv[3]
    if command == "texts":
        for node in walk(win):
            if showing(node) and node.name:
                print("%s: %s" % (node.getRoleName(), node.name))
        return 0
    if command == "press":
        for node in walk(win):
            if node.name == argv[4] and node.getRoleName() in ("push button", "toggle button", "radio button", "check box") and showing(node):
                action = node.queryAction()
                for i in range(action.nActions):
                    if action.getName(i) in ("click", "press", "activate"):
                        action.doAction(i)
                        return 0
        return 1
    if command == "pressnth":
        nodes = [n for n in walk(win) if n.getRoleName() == argv[4] and showing(n)]
        index = int(argv[5])
        if index >= len(nodes):
            return 1
        action = nodes[index].queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate"):
                action.doAction(i)
                return 0
        return 1
    if command == "states":
        nodes = [n for n in walk(win) if n.getRoleName() == argv[4] and showing(n)]
        for i, node in enumerate(nodes):
            checked = node.getState().contains(pyatspi.STATE_CHECKED)
            print("%d %s" % (i, "checked" if checked else "unchecked"))
        return 0
    if command in ("settext", "text"):
        fields = [n for n in walk(win) if n.getRoleName() == "text" and showing(n)]
        index = int(argv[4])
        if index >= len(fields):
            return 1
        if command == "settext":
            fields[index].queryEditableText().setTextContents(argv[5])
        else:
            text = fields[index].queryText()
            print(text.getText(0, text.characterCount))
        return 0
    if command == "setpassword":
        fields = [n for n in walk(win) if n.getRoleName() == "password text" and showing(n)]
        index = int(argv[4])
        if index >= len(fields):
            return 1
        fields[index].queryEditableText().setTextContents(argv[5])
        return 0
    if command == "fields":
        for role in ("text", "password text"):
            fields = [n for n in walk(win) if n.getRoleName() == role and showing(n)]
            for i, node in enumerate(fields):
                text = node.queryText()
                print("%d %s: %s" % (i, role, text.getText(0, text.characterCount)))
        return 0
    if command in ("select", "selectwith"):
        boxes = [n for n in walk(win) if n.getRoleName() == "combo box" and showing(n)]
        index = int(argv[4])
        if index >= len(boxes):
            return 1
        # The entries are the items of the box's menu, in their order.
        items = [n for n in walk(boxes[index]) if n.getRoleName() == "menu item"]
        names = [n.name for n in items]
        chosen = [i for i, name in enumerate(names)
                  if name == argv[5] or (command == "selectwith" and argv[5] in name)]
        if not chosen:
            print("entries: %s" % ", ".join(names))
            return 1
        boxes[index].querySelection().selectChild(chosen[0])
        return 0
    if command == "setvalue":
        sliders = [n for n in walk(win) if n.getRoleName() == "slider" and showing(n)]
        index = int(argv[4])
        if index >= len(sliders):
            return 1
        sliders[index].queryValue().currentValue = float(argv[5])
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
