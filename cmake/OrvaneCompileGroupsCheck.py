#!/usr/bin/env python3
"""Checks that no two files of one compile group define a file-local
function of the same name.

The sources of a library or a test program are compiled a few at a time as
one source (cmake/OrvaneCompileGroups.cmake). Two files that define the same
name in their anonymous namespaces then share it: with the same parameters
the compiler refuses the second, but with other parameters the two become
overloads, and a call in one file may quietly take the other file's
function. The group's object still tells which file each function came from
(its line table), so this reads the objects with nm and names every such
pair.

Usage: OrvaneCompileGroupsCheck.py <object>...
       OrvaneCompileGroupsCheck.py --self-test <C++ compiler>
           compiles a made-up group of two files that share a local function
           and checks that the check names it.
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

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
        # A header's local functions come from one place, whichever files
        # include it.
        if not source.endswith(".cpp"):
            continue
        match = ANONYMOUS.match(symbol)
        if match is None and kind == "t":
            match = STATIC.match(symbol)
        if match is not None:
            yield match.group(1), source


def shared_functions(objects):
    shared = []
    for obj in objects:
        files = collections.defaultdict(set)
        for name, source in local_functions(obj):
            files[name].add(source)
        for name in sorted(files):
            if len(files[name]) > 1:
                shared.append((obj, name, sorted(files[name])))
    return shared


def main(objects):
    shared = shared_functions(objects)
    for obj, name, sources in shared:
        print("%s: %s is defined in %s" % (os.path.basename(obj), name,
                                           " and ".join(os.path.basename(s) for s in sources)))
    if shared:
        print("Give each of these functions a name of its own in its file, "
              "or move the shared one into code both files include.")
        return 1
    print("%d compiled sources, no file-local function shared" % len(objects))
    return 0


# Two files whose local functions of one name differ in their parameters:
# the group compiles, and the call in first.cpp takes second.cpp's function.
SELF_TEST = {
    "first.cpp": "namespace { int Twice(int v) { return 2 * v; } }\n"
                 "int First() { return Twice(1); }\n",
    "second.cpp": "static int Twice(long v) { return static_cast<int>(v) * 2; }\n"
                  "int Second() { return Twice(2L); }\n",
    "third.cpp": "namespace { int Own(int v) { return v; } }\n"
                 "int Third() { return Own(3); }\n",
}


def self_test(compiler):
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in SELF_TEST.items():
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        group = os.path.join(tmp, "group0.cpp")
        with open(group, "w") as f:
            f.write("".join('#include "%s"\n' % n for n in sorted(SELF_TEST)))
        obj = os.path.join(tmp, "group0.o")
        subprocess.run([compiler, "-std=c++20", "-O0", "-g1", "-c", group, "-o", obj], check=True)
        found = [(name, [os.path.basename(s) for s in sources])
                 for _, name, sources in shared_functions([obj])]
    expected = [("Twice", ["first.cpp", "second.cpp"])]
    if found != expected:
        print("the check found %s in the made-up group, not %s" % (found, expected))
        return 1
    print("the check names the made-up pair: Twice in first.cpp and second.cpp")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--self-test":
        sys.exit(self_test(sys.argv[2]))
    sys.exit(main(sys.argv[1:]))
