#!/usr/bin/env python3
"""An independent rebuild of one backup of a vault on a 2.0 disk in a Swift
container, written from the stored formats alone, not from the program's
code, so that the tests can check a backup with a second implementation.

It reads the disk's key file with the password (adv_reader.py), downloads the
vault database copy (one or more objects "BACKUPS/<vault>/DB/%010d" and
".../%010d/%010d", each encrypted like any object of the disk), expands it
(gzip, zip or bzip2, told apart by their first bytes) and opens it with
sqlite3. A file version is visible in backup B when addedinbackupid <= B <=
lastbackupid. Its stream is its inline bytes (files.blockdata) followed by
its blocks in fileblocks.idx order; each block is read from its chunk object
"BACKUPS/<vault>/CHUNKS/%010d" at blocks.chunkoffset, blocks.size bytes long,
and decoded as a stored block (storedblock_reader.py); its MD5 must be
hash1 and hash2 (each 8 bytes of the digest, a big-endian signed number).
The stream must be files.size bytes long; the file's own data are the bytes
from files.dataoffset on (the header and the metadata come before them). A
Linux stream's metadata gives a file its permissions and write time and a
symbolic link its target; versions of one source file (the same deviceid and
devicefileid) become hard links of one another.

Usage:
  vault_reader.py --auth URL --user U --key K --container C [--prefix P]
                  [--password PW] --vault GUID --out DIR --root PATH
                  [--backup ID|all] [--copy INDEX | --database-file FILE]
                  [--database FILE]

The versions visible in backup ID (default: the newest complete backup) whose
directory path is PATH or lies below it are written under DIR, folders
created; paths are taken relative to PATH. With "all" every complete backup
is written under DIR/<id>. --copy names the database copy (default: the
newest); --database-file reads a local database file instead of a copy.
--database writes the expanded copy to FILE as well. Prints "backup ID" per
backup, then "file <relative path> <length>" per file and "dir <relative
path>" per folder; exits 0 when every file rebuilds cleanly, 1 with the
problems on stderr otherwise.
"""

import argparse
import bz2
import gzip
import hashlib
import io
import os
import shutil
import sqlite3
import struct
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "disk", "tests", "tools"))

import adv_reader  # noqa: E402
import storedblock_reader  # noqa: E402

CURRENT = 2000000000
TYPE_DIRECTORY = 1
TYPE_SYMBOLIC_LINK = 4
PLATFORM_LINUX = 2


def linux_metadata(meta):
    """Mode, write time (seconds, nanoseconds) and link target of a Linux
    metadata stream: "OVLM", version 1 (16-bit), flags (16-bit), then
    records of type (16-bit), length (32-bit) and value, little-endian;
    type 1 mode, 3 times (access then write: 64-bit seconds, 32-bit
    nanoseconds), 5 link target."""
    found = {}
    if meta[:4] != b"OVLM" or struct.unpack_from("<H", meta, 4)[0] != 1:
        raise ValueError("metadata is no version 1 stream")
    at = 8
    while at < len(meta):
        kind, length = struct.unpack_from("<HI", meta, at)
        value = bytes(meta[at + 6:at + 6 + length])
        if len(value) != length:
            raise ValueError("metadata record runs past the stream")
        if kind == 1:
            found["mode"] = struct.unpack("<I", value)[0]
        elif kind == 3:
            found["write"] = struct.unpack("<qIqI", value)[2:4]
        elif kind == 5:
            found["link"] = value
        at += 6 + length
    return found


def expand(data):
    """The plain database file from a copy's archive bytes."""
    if data[:2] == b"\x1f\x8b":
        return gzip.decompress(data)
    if data[:3] == b"BZh":
        return bz2.decompress(data)
    if data[:2] == b"PK":
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            names = archive.namelist()
            if len(names) != 1:
                raise ValueError("zip copy holds %d files" % len(names))
            return archive.read(names[0])
    raise ValueError("copy is no archive of a known kind (first bytes %r)" % data[:4])


def signed_halves(digest):
    return struct.unpack(">qq", digest)


class Vault:
    def __init__(self, swift, container, prefix, password, vault):
        self.swift = swift
        self.container = container
        self.prefix = prefix
        self.vault = vault
        self.disk = adv_reader.Disk(swift, container, prefix, password)
        self.keys = self.disk.data_keys + self.disk.keys
        # Blocks are decrypted with the disk's data key (the key file's
        # encryption key); an empty key means blocks stored in plain.
        self.block_key = self.disk.data_keys[0] if self.disk.data_keys else b""
        self.chunks = {}
        self.blocks = {}

    def copy_indexes(self):
        """Index -> object names of each database copy, parts in order."""
        base = "BACKUPS/%s/DB/" % self.vault
        copies = {}
        for name in self.disk.relative:
            if not name.startswith(base):
                continue
            parts = name[len(base):].split("/")
            index = int(parts[0])
            part = int(parts[1]) if len(parts) > 1 else 0
            copies.setdefault(index, []).append((part, name))
        return {index: [n for _, n in sorted(parts)] for index, parts in copies.items()}

    def read_copy(self, names):
        data = b""
        for name in names:
            headers, body = self.swift.read(self.container, self.prefix + name)
            data += adv_reader.decrypt_object(headers, body, self.keys)
        return data

    def chunk(self, chunk_id):
        if chunk_id not in self.chunks:
            name = "BACKUPS/%s/CHUNKS/%010d" % (self.vault, chunk_id)
            headers, body = self.swift.read(self.container, self.prefix + name)
            if headers.get("x-object-meta-crypt") is not None:
                raise ValueError("chunk %d carries object encryption; blocks encrypt themselves" % chunk_id)
            self.chunks[chunk_id] = body
        return self.chunks[chunk_id]

    def block(self, chunk_id, offset, length):
        """The plain bytes of the stored block at offset of a chunk, decoded
        once per run: the backups of one rebuild share most of their blocks,
        and decoding each again for every backup made the reader most of a
        kill test's time. Each use still checks the digest its row names."""
        key = (chunk_id, offset, length)
        if key not in self.blocks:
            chunk = self.chunk(chunk_id)
            if offset + length > len(chunk):
                raise ValueError("block past the end of chunk %d (%d bytes)" % (chunk_id, len(chunk)))
            _, plain = storedblock_reader.read_block(chunk[offset:offset + length], self.block_key)
            self.blocks[key] = plain
        return self.blocks[key]


def rebuild(vault, db, backup, root, out, problems):
    db.text_factory = bytes
    rows = db.execute(
        "select f.fileid, d.path, f.filename, f.size, f.dataoffset, f.type, f.blockdata, f.deviceid, f.devicefileid "
        "from files f join directories d on d.directoryid = f.directoryid "
        "where f.addedinbackupid <= ? and f.lastbackupid >= ? order by d.path, f.filename",
        (backup, backup)).fetchall()
    root = root.rstrip("/")
    seen = set()
    names = {}  # (device, file index) -> the first path written, for hard links
    for fileid, path, name, size, dataoffset, ftype, blockdata, device, index in rows:
        path = path.decode("utf-8")
        name = name.decode("utf-8")
        if path != root and not path.startswith(root + "/"):
            continue
        relative = (path[len(root):].lstrip("/") + "/" + name).lstrip("/")
        if relative in seen:
            problems.append("%s visible twice in backup %d" % (relative, backup))
        seen.add(relative)
        target = os.path.join(out, relative)
        if ftype & TYPE_DIRECTORY:
            os.makedirs(target, exist_ok=True)
            print("dir %s" % relative)
            continue
        stream = bytearray(blockdata or b"")
        blocks = db.execute(
            "select b.blockid, b.chunkid, b.chunkoffset, b.size, b.hash1, b.hash2 "
            "from fileblocks fb join blocks b on b.blockid = fb.blockid where fb.fileid = ? order by fb.idx",
            (fileid,)).fetchall()
        if blockdata and blocks:
            problems.append("%s: inline bytes and blocks" % relative)
        bad = False
        for blockid, chunkid, offset, length, hash1, hash2 in blocks:
            try:
                plain = vault.block(chunkid, offset, length)
            except Exception as e:  # noqa: BLE001 - every failure is a problem of this file
                problems.append("%s: block %d: %s" % (relative, blockid, e))
                bad = True
                break
            if signed_halves(hashlib.md5(plain).digest()) != (hash1, hash2):
                problems.append("%s: block %d does not match its digest" % (relative, blockid))
                bad = True
                break
            stream += plain
        if bad:
            continue
        if len(stream) != size:
            problems.append("%s: stream of %d bytes, size says %d" % (relative, len(stream), size))
            continue
        if dataoffset > 1 and stream[0] != 2:
            problems.append("%s: stream header length %d" % (relative, stream[0]))
        meta = {}
        if dataoffset > 1 and stream[1] == PLATFORM_LINUX:
            try:
                meta = linux_metadata(stream[2:dataoffset])
            except (ValueError, struct.error) as e:
                problems.append("%s: %s" % (relative, e))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if ftype & TYPE_SYMBOLIC_LINK:
            if "link" not in meta:
                problems.append("%s: a link without its target" % relative)
                continue
            os.symlink(meta["link"], target)
            print("link %s" % relative)
            continue
        key = (device, index)
        if device not in (0, -1) and index not in (0, -1) and key in names:
            os.link(names[key], target)
            print("hardlink %s" % relative)
            continue
        names[key] = target
        with open(target, "wb") as f:
            f.write(stream[dataoffset:])
        if "mode" in meta:
            os.chmod(target, meta["mode"] & 0o7777)
        if "write" in meta:
            seconds, nanoseconds = meta["write"]
            os.utime(target, ns=(seconds * 10**9 + nanoseconds, seconds * 10**9 + nanoseconds))
        print("file %s %d" % (relative, size - dataoffset))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    adv_reader.add_disk_arguments(parser)
    parser.add_argument("--vault", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--backup")
    parser.add_argument("--copy", type=int)
    parser.add_argument("--database-file")
    parser.add_argument("--database")
    args = parser.parse_args()

    swift = adv_reader.Swift(args.auth, args.user, args.key)
    vault = Vault(swift, args.container, args.prefix, args.password, args.vault)
    problems = []
    with tempfile.TemporaryDirectory() as work:
        if args.database_file:
            # A copy, so that opening it never changes the program's file.
            path = os.path.join(work, "local.db")
            shutil.copyfile(args.database_file, path)
        else:
            copies = vault.copy_indexes()
            index = args.copy if args.copy is not None else max(copies) if copies else None
            if index is None or index not in copies:
                sys.stderr.write("no database copy %s of vault %s\n" % (index, args.vault))
                return 1
            path = args.database or os.path.join(work, "vault.db")
            with open(path, "wb") as f:
                f.write(expand(vault.read_copy(copies[index])))
        db = sqlite3.connect(path)
        try:
            complete = [row[0] for row in db.execute("select backupid from backups where state = 1 order by backupid")]
            if args.backup == "all":
                backups = [(b, os.path.join(args.out, str(b))) for b in complete]
            elif args.backup is not None:
                backups = [(int(args.backup), args.out)]
            elif complete:
                backups = [(complete[-1], args.out)]
            else:
                sys.stderr.write("the database holds no complete backup\n")
                return 1
            for backup, out in backups:
                if backup not in complete:
                    problems.append("backup %d is not complete" % backup)
                print("backup %d" % backup)
                os.makedirs(out, exist_ok=True)
                rebuild(vault, db, backup, args.root, out, problems)
        finally:
            db.close()
    for p in problems:
        sys.stderr.write(p + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
