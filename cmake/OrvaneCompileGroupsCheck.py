#!/usr/bin/env python3
"""Checks that no two test files of one compile group define a file-local
function of the same name.

The test files of a program are compiled a few at a time as one source
(cmake/OrvaneTests.cmake). Two files that define the same name in their
anonymous namespaces then share it: with the same parameters the compiler
refuses the second, but with other parameters the two become overloads, and
a call in one file may quietly take the other file's function. The group's
object still tells which file each function came from (its line table), so
this reads the objects with nm and names every such pair.

Usage: OrvaneTestGroupsCheck.py <object>...
"""
import collections
import os
import re
import subprocess
import sys

# "(anonymous namespace)::Name(" or "(anonymous namespace)::Name<...>(",
# a free function of a file's anonymous namespace, not a member.
ANONYMOUS = re.compile(r"^\(anonymous namespace\)::([A-Za-z_]\w*)(?:<.*>)?\(")
# "Name(" with a local symbol type: a static function at file level.
STATIC = re.compile(r"^([A-Za-z_]\w*)(?:<.*>)?\(")


def local_functions(obj):
    """(name, file) of each file-local function defined in obj."""
    out = subprocess.run(["nm", "-C", "-l", "--defined-only", obj],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or "\t" not in parts[2]:
            continue
        kind, rest = parts[1], parts[2]
        symbol, where = rest.rsplit("\t", 1)
        source = os.path.normpath(where.rsplit(":", 1)[0])
        if not source.endswith("_test.cpp"):
            continue
        match = ANONYMOUS.match(symbol)
        if match is None and kind == "t":
            match = STATIC.match(symbol)
        if match is not None:
            yield match.group(1), source


def main(objects):
    shared = []
    for obj in objects:
        files = collections.defaultdict(set)
        for name, source in local_functions(obj):
            files[name].add(source)
        for name in sorted(files):
            if len(files[name]) > 1:
                shared.append((obj, name, sorted(files[name])))
    for obj, name, sources in shared:
        print("%s: %s is defined in %s" % (os.path.basename(obj), name,
                                           " and ".join(os.path.basename(s) for s in sources)))
    if shared:
        print("Give each of these functions a name of its own in its file, "
              "or move the shared one into the tests' support code.")
        return 1
    print("%d compile groups, no file-local function shared" % len(objects))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
