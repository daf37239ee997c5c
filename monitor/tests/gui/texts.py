#!/usr/bin/python3
"""Reads what the monitor's text views hold and activates its menu items
through the accessibility bus of a desktop.py session.

Usage:
  texts.py STATE menu NAME   activates the monitor's menu item NAME (exit 1
                             when there is none)
  texts.py STATE text        prints the whole text of every text view of the
                             monitor, one after another
"""
import sys

# widgets.py joins the session named by STATE (sys.argv[1]) as it is
# imported and walks the monitor's widgets for both scripts.
import widgets


def main():
    command = sys.argv[2]
    if command == "menu":
        node = widgets.first_match("menu item", sys.argv[3])
        if node is None or not node.queryAction().doAction(0):
            sys.exit(1)
        return
    if command == "text":
        for node, role, _ in widgets.widgets():
            if role != "text":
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
