#!/usr/bin/env python3
"""Writes foundation/sqlite/sqlite3_unicode_tables.inc, the case and accent tables of
the SQLite Unicode extension.

The extension answers with the character data of Unicode 5.1. Debian ships a
newer character database (package unicode-data, /usr/share/unicode); this
script takes its UnicodeData.txt, CaseFolding.txt and DerivedAge.txt and keeps
only what Unicode 5.1 already had: a mapping is used when both the code point
and every unit it maps to were assigned in 5.1 or earlier. Case mappings and
decompositions of assigned characters are kept stable by Unicode, so this gives
the 5.1 tables (the four case tables come out with exactly the 5.1 counts of
changed units, which the generator checks).

Only the Basic Multilingual Plane is covered: the extension works on UTF-16
code units.

Every table has the same two-stage form:
  stage 1: one block number per block of code units (blocks of 32 for fold,
           lower and unaccent, 64 for upper and title);
  stage 2: per distinct block, blockSize + 1 byte offsets into that block's
           run of 16-bit values; code unit i of the block maps to the values
           between offset i and offset i + 1. A single value 0xFFFF means
           "unchanged".
Block 0 is always the block in which nothing changes.

Usage: gen_sqlite3_unicode_tables.py [UCD folder] [output file]
"""

import os
import re
import sys

UNCHANGED = 0xFFFF
TARGET_VERSION = (5, 1)

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_UCD = "/usr/share/unicode"
DEFAULT_OUT = os.path.join(os.path.dirname(HERE), "sqlite3_unicode_tables.inc")

# Changed code units of the case tables in Unicode 5.1's simple mappings.
EXPECTED_CASE_COUNTS = {"fold": 995, "lower": 983, "upper": 991, "title": 991}

# Letters that are written as two letters joined (ligatures and digraphs);
# without an accent they read as their letters.
LIGATURE_NAMES = [
    "AE", "OE", "UE", "AA", "AO", "AU", "AV", "AY", "OO", "VY", "TZ",
    "DB DIGRAPH", "QP DIGRAPH", "DZ DIGRAPH", "TS DIGRAPH", "LS DIGRAPH",
    "LZ DIGRAPH",
]

# Scripts whose letters "X WITH <stroke, hook, bar, tail...>" read as X.
DECORATED_LETTER_SCRIPTS = ("LATIN ", "GREEK ", "CYRILLIC ")


def parse_range(text):
    if ".." in text:
        first, last = text.split("..")
        return range(int(first, 16), int(last, 16) + 1)
    return range(int(text, 16), int(text, 16) + 1)


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def read_ucd(ucd):
    age = {}
    for fields in data_lines(os.path.join(ucd, "DerivedAge.txt")):
        major, minor = fields[1].split(".")
        for cp in parse_range(fields[0]):
            age[cp] = (int(major), int(minor))

    names, category, decomposition = {}, {}, {}
    upper, lower, title = {}, {}, {}
    for fields in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp = int(fields[0], 16)
        names[cp] = fields[1]
        category[cp] = fields[2]
        if fields[5]:
            parts = fields[5].split()
            if parts[0].startswith("<"):
                parts = parts[1:]
            decomposition[cp] = [int(p, 16) for p in parts]
        if fields[12]:
            upper[cp] = int(fields[12], 16)
        if fields[13]:
            lower[cp] = int(fields[13], 16)
        # An empty title-case field means "same as upper case".
        if fields[14]:
            title[cp] = int(fields[14], 16)
        elif fields[12]:
            title[cp] = int(fields[12], 16)

    fold = {}
    for fields in data_lines(os.path.join(ucd, "CaseFolding.txt")):
        if fields[1] in ("C", "S"):
            fold[int(fields[0], 16)] = int(fields[2], 16)

    return age, names, category, decomposition, upper, lower, title, fold


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_UCD
    out = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_OUT
    (age, names, category, decomposition,
     upper, lower, title, fold) = read_ucd(ucd)

    def known(cp):
        return cp < 0x10000 and cp in age and age[cp] <= TARGET_VERSION

    # ---- case tables: simple one-to-one mappings ----
    def case_table(mapping):
        result = {}
        for cp, to in mapping.items():
            if to != cp and known(cp) and known(to):
                result[cp] = [to]
        return result

    case_tables = {
        "fold": case_table(fold),
        "lower": case_table(lower),
        "upper": case_table(upper),
        "title": case_table(title),
    }
    for name, table in case_tables.items():
        if len(table) != EXPECTED_CASE_COUNTS[name]:
            sys.exit("%s: %d changed units, expected %d (wrong character database?)"
                     % (name, len(table), EXPECTED_CASE_COUNTS[name]))

    # ---- unaccent table ----
    by_name = {n: cp for cp, n in names.items() if known(cp) and not n.startswith("<")}

    # Letters that carry a stroke, hook, bar or similar but have no
    # decomposition: "LATIN SMALL LETTER L WITH STROKE" -> "LATIN SMALL LETTER L".
    base_letter = {}
    for cp, n in names.items():
        if not known(cp) or cp in decomposition:
            continue
        if n.startswith(DECORATED_LETTER_SCRIPTS) and " LETTER " in n and " WITH " in n:
            base = by_name.get(n.split(" WITH ", 1)[0])
            if base is not None:
                base_letter[cp] = [base]

    ligature = {}
    for kase in ("CAPITAL", "SMALL"):
        for kind in ("LETTER", "LIGATURE"):
            for lig in LIGATURE_NAMES:
                cp = by_name.get("LATIN %s %s %s" % (kase, kind, lig))
                if cp is None:
                    continue
                letters = lig.split()[0]
                ligature[cp] = [by_name["LATIN %s LETTER %s" % (kase, ch)] for ch in letters]

    def is_mark(cp):
        return category.get(cp, "Cn").startswith("M")

    def strip(cp, seen=()):
        if cp in seen:
            sys.exit("mapping loop at U+%04X" % cp)
        if cp in decomposition:
            parts = decomposition[cp]
        elif cp in ligature:
            parts = ligature[cp]
        elif cp in base_letter:
            parts = base_letter[cp]
        else:
            return [cp]
        result = []
        for part in parts:
            if not is_mark(part):
                result.extend(strip(part, seen + (cp,)))
        return result

    unaccent = {}
    for cp in range(0x80, 0x10000):  # ASCII stays as it is
        if not known(cp):
            continue
        units = strip(cp)
        # A character that is nothing but marks keeps itself, and so does one
        # whose decomposition leaves the BMP (a few compatibility ideographs):
        # the table maps code units to code units.
        if units and units != [cp] and all(known(u) for u in units):
            unaccent[cp] = units

    tables = [
        ("Fold", case_tables["fold"], 5),
        ("Lower", case_tables["lower"], 5),
        ("Upper", case_tables["upper"], 6),
        ("Title", case_tables["title"], 6),
        ("Unaccent", unaccent, 5),
    ]

    with open(os.path.join(ucd, "DerivedAge.txt"), encoding="utf-8") as f:
        source = f.readline().strip("# \n")  # e.g. "DerivedAge-15.0.0.txt"
    lines = [
        "/* Case and accent tables of the SQLite Unicode extension: Unicode %d.%d." % TARGET_VERSION,
        "   Generated by foundation/sqlite/tools/gen_sqlite3_unicode_tables.py from the",
        "   character database in %s (%s)," % (ucd, source),
        "   limited to the characters that Unicode %d.%d had." % TARGET_VERSION,
        "   Do not edit; run the script again. */",
        "",
    ]
    summary = []
    for name, mapping, shift in tables:
        emit_table(lines, name, mapping, shift, summary)

    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    for line in summary:
        print(line)


def emit_table(lines, name, mapping, shift, summary):
    size = 1 << shift
    block_index = {}
    blocks = []  # (offsets, values)
    stage1 = []

    def add_block(key, offsets, values):
        if key not in block_index:
            block_index[key] = len(blocks)
            blocks.append((offsets, values))
        return block_index[key]

    empty = tuple((UNCHANGED,) for _ in range(size))
    add_block(empty, list(range(size + 1)), [UNCHANGED] * size)

    for first in range(0, 0x10000, size):
        entries = tuple(tuple(mapping.get(cp, [UNCHANGED])) for cp in range(first, first + size))
        offsets, values = [0], []
        for entry in entries:
            values.extend(entry)
            offsets.append(len(values))
        if offsets[-1] > 255:
            sys.exit("%s: block at U+%04X needs more than 255 values" % (name, first))
        stage1.append(add_block(entries, offsets, values))

    starts, flat = [], []
    for offsets, values in blocks:
        starts.append(len(flat))
        flat.extend(values)
    if len(flat) > 0xFFFF:
        sys.exit("%s: too many values for 16-bit block starts" % name)

    multi = sum(1 for v in mapping.values() if len(v) > 1)
    longest = max(len(v) for v in mapping.values())
    summary.append("%-8s changed %5d units, %4d into 2+ units (longest %d), %3d distinct blocks"
                   % (name, len(mapping), multi, longest, len(blocks)))

    prefix = "k" + name
    lines.append("/* %s: %d changed code units, %d distinct blocks of %d. */"
                 % (name, len(mapping), len(blocks), size))
    lines.append("#define %s_SHIFT %d" % (name.upper() + "_TABLE", shift))
    lines.append("#define %s_BLOCKS %d" % (name.upper() + "_TABLE", len(blocks)))
    lines.append("#define %s_LONGEST %d" % (name.upper() + "_TABLE", longest))
    emit_array(lines, "static const unsigned short %sStage1[%d]" % (prefix, len(stage1)), stage1, 16, "%d")
    flat_offsets = [o for offsets, _ in blocks for o in offsets]
    emit_array(lines, "static const unsigned char %sOffsets[%d]" % (prefix, len(flat_offsets)),
               flat_offsets, size + 1 if size + 1 <= 33 else 22, "%d")
    emit_array(lines, "static const unsigned short %sBlockStart[%d]" % (prefix, len(starts)), starts, 12, "%d")
    emit_array(lines, "static const unsigned short %sValues[%d]" % (prefix, len(flat)), flat, 10, "0x%04X")
    lines.append("")


def emit_array(lines, declaration, values, per_line, fmt):
    lines.append(declaration + " = {")
    for i in range(0, len(values), per_line):
        lines.append("  " + ", ".join(fmt % v for v in values[i:i + per_line]) + ",")
    lines.append("};")


if __name__ == "__main__":
    main()
