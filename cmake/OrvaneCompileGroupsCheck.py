#!/usr/bin/env python3
"""Checks that no two files of one compile group define a file-local
function of the same name.

The sources of a library or a test program are compiled a few at a time as
one source (cmake/OrvaneCompileGroups.cmake). Two files that define the same
name in their anonymous namespaces then share it: with the same parameters
the compiler refuses the second, but with other parameters the two become
overloads, and a call in one file may quietly take the other file's
function. The group's debug information still tells which file each function came
from, whether it was compiled on its own or only inlined into its callers,
so this reads it with readelf and names every such pair. (The symbols
alone would not do: an inlined function leaves none, and two functions of
the same code may be folded into one.)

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

# The entries whose attributes the check reads: a function, the namespaces
# around it and the compile unit that names its files.
KEPT_TAGS = frozenset(("DW_TAG_subprogram", "DW_TAG_namespace", "DW_TAG_compile_unit"))

# "Class::" or "Outer<T>::Inner::" before a defined name.
QUALIFIED = re.compile(r"^(?:~?[A-Za-z_]\w*(?:<[^<>]*>)?::)+")


def readelf(option, obj):
    """readelf's text for one of its dumps of obj. Its standard error goes to
    a file rather than a second pipe: with two pipes the output is read a
    block at a time between polls, which cost more than the dump itself."""
    with tempfile.TemporaryFile() as errors:
        done = subprocess.run(["readelf", option, obj], stdout=subprocess.PIPE, stderr=errors)
        if done.returncode != 0:
            errors.seek(0)
            raise SystemExit("readelf %s %s failed: %s" % (option, obj, errors.read().decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def file_tables(obj):
    """{offset of a line table: {file index: path}} from the object's line
    tables."""
    out = readelf("--debug-dump=line", obj)
    tables = {}
    offset = None
    dirs, files = {}, None
    section = None
    entry = re.compile(r"^\s+(\d+)\s+(?:(\d+)\s+)?\(.*\):\s(.*)$")
    table_offset = re.compile(r"^\s+Offset:\s+(0x[0-9a-f]+|\d+)\s*$")
    for line in out.splitlines():
        # Most of the dump is the line number program, none of which is read.
        if section is None and "Offset:" not in line and "Table" not in line:
            continue
        m = table_offset.match(line) if "Offset:" in line else None
        if m:
            offset = int(m.group(1), 16)
            dirs, files = {}, {}
            tables[offset] = files
            continue
        if "The Directory Table" in line:
            section = "dirs"
            continue
        if "The File Name Table" in line:
            section = "files"
            continue
        if not line.strip() or line.startswith(" Line Number Statements"):
            section = None
            continue
        m = entry.match(line)
        if m is None or section is None or files is None:
            continue
        if section == "dirs":
            dirs[int(m.group(1))] = m.group(3)
        else:
            folder = dirs.get(int(m.group(2) or 0), "")
            files[int(m.group(1))] = os.path.join(folder, m.group(3))
    return tables


def local_functions(obj):
    """(scope, name, file) of each file-local function the object's debug
    information describes: the functions compiled on their own and those
    only inlined into their callers alike."""
    tables = file_tables(obj)
    out = readelf("--debug-dump=info", obj)
    die = re.compile(r"^\s*<(\d+)><[0-9a-f]+>: Abbrev Number: (\d+)(?: \((\w+)\))?")
    attribute = re.compile(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$")
    files = {}
    folder = ""
    stack = []  # (level, tag, name) of the open entries
    current = None
    lines = {}

    def source_line(path, number):
        if path not in lines:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines[path] = f.read().split("\n")
            except OSError:
                lines[path] = []
        text = lines[path]
        return text[number - 1] if 0 < number <= len(text) else ""

    def finish(entry):
        if entry is None or entry["tag"] != "DW_TAG_subprogram":
            return
        attrs = entry["attrs"]
        if "DW_AT_name" not in attrs or "DW_AT_external" in attrs or "DW_AT_specification" in attrs:
            return
        # Namespace scope only: a member function is no file's own name.
        scope = []
        for _, tag, name in entry["parents"]:
            if tag == "DW_TAG_compile_unit":
                continue
            if tag != "DW_TAG_namespace":
                return
            scope.append(name or "(anonymous namespace)")
        try:
            source = files.get(int(attrs.get("DW_AT_decl_file", "-1").split()[0]), "")
            line = int(attrs.get("DW_AT_decl_line", "0").split()[0])
            column = int(attrs.get("DW_AT_decl_column", "0").split()[0])
        except ValueError:
            return
        source = os.path.normpath(os.path.join(folder, source))
        # A header's local functions come from one place, whichever files
        # include it.
        if not source.endswith(".cpp"):
            return
        name = attrs["DW_AT_name"].rsplit(": ", 1)[-1]
        name = re.sub(r"<.*>$", "", name)
        # Without the types in the debug information (-g1) a member function
        # of a file's own class looks like a free function: the source tells
        # them apart. A file-local function starts its line and its name
        # stands where it is declared; a member is indented in its class or
        # defined as Class::Name, and a test macro's functions are named by
        # no text of the file.
        text = source_line(source, line)
        at = text[max(column - 1, 0):]
        if not text or text[0].isspace() or QUALIFIED.match(at) or not re.match(re.escape(name) + r"\b", at):
            return
        yield "::".join(scope), name, source

    for line in out.splitlines():
        m = die.match(line) if "Abbrev Number" in line else None
        if m:
            yield from finish(current) or ()
            level, tag = int(m.group(1)), m.group(3)
            if tag is None:  # the end of a list of children
                current = None
                continue
            while stack and stack[-1][0] >= level:
                stack.pop()
            current = {"tag": tag, "attrs": {}, "parents": list(stack), "level": level}
            stack.append((level, tag, None))
            continue
        # Only these entries' attributes are read: most of the text is the
        # attributes of inlined calls and lexical blocks.
        if current is None or current["tag"] not in KEPT_TAGS:
            continue
        m = attribute.match(line)
        if m:
            key, value = m.group(1), m.group(2).strip()
            current["attrs"][key] = value
            if key == "DW_AT_name":
                stack[-1] = (stack[-1][0], stack[-1][1], value.rsplit(": ", 1)[-1])
            if key == "DW_AT_stmt_list" and current["tag"] == "DW_TAG_compile_unit":
                files = tables.get(int(value.split()[0], 16), {})
            if key == "DW_AT_comp_dir" and current["tag"] == "DW_TAG_compile_unit":
                folder = value.rsplit(": ", 1)[-1]
    yield from finish(current) or ()


def shared_functions(objects):
    shared = []
    for obj in objects:
        files = collections.defaultdict(set)
        for scope, name, source in set(local_functions(obj)):
            files[(scope, name)].add(source)
        for scope, name in sorted(files):
            if len(files[(scope, name)]) > 1:
                shared.append((obj, name, sorted(files[(scope, name)])))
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
