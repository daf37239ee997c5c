#!/usr/bin/env python3
"""An independent reader of a 2.0 online disk in a Swift container.

Written from the description of the stored format alone, not from the
program's code, so that the tests can check what the program stores with a
second implementation: it lists the container through the Swift API, reads
and decrypts the key file "0.key" with the disk password, decrypts the names
of the pointer objects and the content of the data objects, rebuilds the file
tree and, when asked, compares it with a local folder.

Layout it reads:
  0.key                 the key file (XML), AES-256-CTR under the password
  0.dir                 the root's change token
  P/M/dir/NAME[/ATTR]   a directory: parent marker P ("ROOT" in the root),
                        own marker M, name, escaped attribute pairs
  P/M/file/NAME/SIZE/BS[/ATTR]   a file
  FILES/M/0             the content of the file with marker M
  BACKUPS/...           backup vaults (ignored here)

Per-object encryption: headers X-Object-Meta-Crypt ("aes_salted_" + 8 hex
digits r + MD5(r big-endian, key)) and X-Object-Meta-Crypt-Salt. Key =
EVP_BytesToKey(MD5, one round) of key + lower-cased salt; counter = MD5(salt);
AES-256 in counter mode, 128-bit big-endian counter.

Names: AES-256-CBC of the zero-padded name, key = EVP_BytesToKey(MD5, one
round) of the key file's encryption key, IV = the marker's hex digits;
base64 with '[' ']' and '_' for '+' '/' and '='.

Usage:
  adv_reader.py --auth URL --user U --key K --container C [--prefix P]
                [--password PW] [--compare DIR] [--json]
  adv_reader.py ... --object-cipher NAME   (key and counter of one object for
                                            "openssl enc -d -aes-256-ctr")
Exit status 0 when the disk reads cleanly (and matches DIR when given);
1 with the problems on stderr otherwise.
"""

import argparse
import base64
import hashlib
import json
import os
import sys
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def bytes_to_key(material, length=32):
    """OpenSSL's EVP_BytesToKey with MD5, no salt, one round."""
    out = b""
    previous = b""
    while len(out) < length:
        previous = hashlib.md5(previous + material).digest()
        out += previous
    return out[:length]


class Swift:
    def __init__(self, auth_url, user, key):
        request = urllib.request.Request(auth_url, headers={"X-Auth-User": user, "X-Auth-Key": key})
        with urllib.request.urlopen(request) as answer:
            self.token = answer.headers["X-Auth-Token"]
            self.storage = answer.headers["X-Storage-Url"]

    def _get(self, path, query=None):
        url = self.storage + "/" + urllib.parse.quote(path)
        if query:
            url += "?" + urllib.parse.urlencode(query)
        request = urllib.request.Request(url, headers={"X-Auth-Token": self.token})
        return urllib.request.urlopen(request)

    def list(self, container, prefix):
        names = []
        marker = ""
        while True:
            query = {"format": "json", "prefix": prefix, "limit": "10000"}
            if marker:
                query["marker"] = marker
            with self._get(container, query) as answer:
                page = json.loads(answer.read().decode("utf-8"))
            if not page:
                return names
            for item in page:
                names.append(item["name"])
            marker = page[-1]["name"]

    def read(self, container, name):
        """(headers with lower-case names, body)."""
        with self._get(container + "/" + name) as answer:
            headers = {k.lower(): v for k, v in answer.headers.items()}
            return headers, answer.read()


def crypt_key_hash(r, key, little_endian=False):
    packed = r.to_bytes(4, "little" if little_endian else "big")
    return "%08x" % r + hashlib.md5(packed + key).hexdigest()


def object_cipher(headers, keys):
    """(AES key, initial counter) of an encrypted object, or None for a plain
    one. keys: candidate key texts (bytes)."""
    crypt = headers.get("x-object-meta-crypt")
    if crypt is None:
        return None
    if not crypt.startswith("aes_salted_"):
        raise ValueError("unsupported crypt header %r" % crypt)
    key_hash = crypt[len("aes_salted_"):]
    if len(key_hash) != 40:
        raise ValueError("bad key hash %r" % key_hash)
    r = int(key_hash[:8], 16)
    key = None
    for candidate in keys:
        if key_hash in (crypt_key_hash(r, candidate), crypt_key_hash(r, candidate, True)):
            key = candidate
            break
    if key is None:
        raise ValueError("no key matches %s" % key_hash)
    salt = urllib.parse.unquote(headers.get("x-object-meta-crypt-salt", "")).encode("utf-8")
    return bytes_to_key(key + salt.lower()), hashlib.md5(salt).digest()


def decrypt_object(headers, body, keys):
    """The plain bytes of an object. keys: candidate key texts (bytes)."""
    cipher = object_cipher(headers, keys)
    if cipher is None:
        return body
    aes_key, counter = cipher
    decryptor = Cipher(algorithms.AES(aes_key), modes.CTR(counter)).decryptor()
    return decryptor.update(body) + decryptor.finalize()


def decode_attributes(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "-":
            out.append(0)
            i += 1
        elif c != "_":
            out += c.encode("latin-1") if ord(c) < 256 else c.encode("utf-8")
            i += 1
        elif i + 1 < len(text) and text[i + 1] in "-_":
            out += text[i + 1].encode()
            i += 2
        elif i + 2 < len(text):
            out.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            i += 1
    parts = bytes(out).split(b"\0")
    if parts and parts[-1] == b"":
        parts = parts[:-1]
    if len(parts) % 2:
        # a last value that is empty leaves only "key-" behind
        parts.append(b"")
    return {parts[k].decode("utf-8", "replace"): parts[k + 1].decode("utf-8", "replace")
            for k in range(0, len(parts), 2)}


def marker_iv(marker):
    iv = bytearray(16)
    for i in range(0, min(len(marker) - 1, 32), 2):
        try:
            iv[i // 2] = int(marker[i:i + 2], 16)
        except ValueError:
            iv[i // 2] = 0
    return bytes(iv)


def decrypt_name(token, marker, name_key):
    if not token:
        return ""
    raw = base64.b64decode(token.translate(str.maketrans("[]_", "+/=")))
    decryptor = Cipher(algorithms.AES(name_key), modes.CBC(marker_iv(marker))).decryptor()
    plain = decryptor.update(raw) + decryptor.finalize()
    return plain.split(b"\0", 1)[0].decode("utf-8")


class Disk:
    def __init__(self, swift, container, prefix, password):
        self.swift = swift
        self.container = container
        self.prefix = prefix
        self.problems = []
        self.names = swift.list(container, prefix)
        relative = [n[len(prefix):] for n in self.names]
        self.relative = relative
        self.keys = [password.encode("utf-8")] if password else []
        self.data_keys = []
        self.name_key = None
        if "0.key" in relative:
            self._read_key_file(password)
        self.files = {}        # path -> (marker, size, attributes)
        self.directories = {}  # path -> (marker, attributes)
        self.data_objects = set()
        self._build_tree()

    def _read(self, name):
        return self.swift.read(self.container, self.prefix + name)

    def _read_key_file(self, password):
        headers, body = self._read("0.key")
        text = decrypt_object(headers, body, [password.encode("utf-8")] if password else [])
        root = ET.fromstring(text.decode("utf-8"))
        fields = {child.tag.lower(): child for child in root}
        key = (fields["encryptionkey"].text or "").encode("utf-8")
        encrypt_new = (fields.get("encryptnewfiles").text or "0").strip() == "1"
        encrypt_names = (fields.get("encryptfilenames").text or "0").strip() == "1"
        older = []
        for value in fields["decryptionkeys"]:
            t = value.text or ""
            older.append(base64.b64decode(t[7:]) if t.startswith("BASE64:") else t.encode("utf-8"))
        self.data_keys = [key] + older
        self.encrypt_new = encrypt_new
        if encrypt_names:
            self.name_key = bytes_to_key(key)

    def _build_tree(self):
        pointers = []
        for name in self.relative:
            if name in ("0.key", "0.dir") or name.startswith("BACKUPS/"):
                continue
            parts = name.split("/")
            if parts[0] == "FILES":
                if len(parts) != 3 or parts[2] != "0":
                    self.problems.append("odd data object name %s" % name)
                self.data_objects.add(parts[1])
                continue
            if len(parts) < 4 or parts[2] not in ("dir", "file"):
                self.problems.append("odd pointer name %s" % name)
                continue
            parent, marker, kind, token = parts[0], parts[1], parts[2], parts[3]
            rest = parts[4:]
            size = None
            if kind == "file":
                if len(rest) < 2:
                    self.problems.append("file pointer without size %s" % name)
                    continue
                size = int(rest[0])
                if rest[1] != "0":
                    self.problems.append("block size not 0 in %s" % name)
                rest = rest[2:]
            attributes = decode_attributes(rest[0]) if rest else {}
            if self.name_key is not None:
                try:
                    plain = decrypt_name(token, marker, self.name_key)
                except Exception as e:  # noqa: BLE001 - reported, not fatal
                    self.problems.append("name of %s does not decrypt: %s" % (name, e))
                    continue
            else:
                plain = token
            pointers.append((parent, marker, kind, plain, size, attributes, name))
        children = {}
        for p in pointers:
            children.setdefault(p[0], []).append(p)
        seen = set()

        def walk(marker, path):
            names = set()
            for parent, child_marker, kind, plain, size, attributes, name in children.get(marker, []):
                seen.add(name)
                child_path = path + "/" + plain
                if plain in names:
                    self.problems.append("two entries named %s" % child_path)
                names.add(plain)
                if kind == "dir":
                    self.directories[child_path] = (child_marker, attributes)
                    walk(child_marker, child_path)
                else:
                    self.files[child_path] = (child_marker, size, attributes)

        walk("ROOT", "")
        for p in pointers:
            if p[6] not in seen:
                self.problems.append("pointer outside the tree %s" % p[6])

    def read_file(self, path):
        marker, size, attributes = self.files[path]
        headers, body = self._read("FILES/%s/0" % marker)
        plain = decrypt_object(headers, body, self.data_keys + self.keys)
        if len(plain) != size:
            self.problems.append("%s: %d bytes stored, pointer says %d" % (path, len(plain), size))
        md5 = attributes.get("md5")
        if md5 is not None and md5 != hashlib.md5(plain).hexdigest():
            self.problems.append("%s: md5 attribute does not match the content" % path)
        disposition = headers.get("content-disposition")
        if disposition is not None and self.name_key is not None:
            self.problems.append("%s: a disk with encrypted names stored %s" % (path, disposition))
        return plain

    def check_data_objects(self):
        referenced = {marker for marker, _, _ in self.files.values()}
        for marker in sorted(self.data_objects - referenced):
            self.problems.append("data object without pointer FILES/%s/0" % marker)
        for path, (marker, _, _) in sorted(self.files.items()):
            if marker not in self.data_objects:
                self.problems.append("%s: no data object FILES/%s/0" % (path, marker))


def compare_with_folder(disk, folder, skip_prefixes):
    local = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            full = os.path.join(root, d)
            local["/" + os.path.relpath(full, folder)] = None
        for f in files:
            full = os.path.join(root, f)
            local["/" + os.path.relpath(full, folder)] = full
    remote = dict((p, None) for p in disk.directories)
    remote.update((p, p) for p in disk.files)
    for path in sorted(set(local) | set(remote)):
        if any(path == s or path.startswith(s + "/") for s in skip_prefixes):
            continue
        if path not in remote:
            disk.problems.append("missing on the disk: %s" % path)
        elif path not in local:
            disk.problems.append("only on the disk: %s" % path)
        elif (local[path] is None) != (path in disk.directories):
            disk.problems.append("file on one side, folder on the other: %s" % path)
        elif local[path] is not None:
            with open(local[path], "rb") as f:
                if f.read() != disk.read_file(path):
                    disk.problems.append("content differs: %s" % path)


def add_disk_arguments(parser):
    """The options that name a disk in the store and its password."""
    parser.add_argument("--auth", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--container", required=True)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--password", default="")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_disk_arguments(parser)
    parser.add_argument("--compare")
    parser.add_argument("--skip", action="append", default=[],
                        help="disk path left out of the comparison (e.g. the version archive)")
    parser.add_argument("--json", action="store_true", help="print the tree as JSON")
    parser.add_argument("--attempts", type=int, default=5,
                        help="readings of the disk before a problem is reported (one a second)")
    parser.add_argument("--object-cipher", metavar="NAME",
                        help="only print the AES-256-CTR key and initial counter of object NAME "
                             "as openssl enc takes them (-K, -iv), or 'plain'")
    args = parser.parse_args()
    prefix = args.prefix
    if prefix and not prefix.endswith("/"):
        prefix += "/"
    swift = Swift(args.auth, args.user, args.key)
    if args.object_cipher:
        disk = Disk(swift, args.container, prefix, args.password)
        headers, _ = disk._read(args.object_cipher)
        cipher = object_cipher(headers, disk.data_keys + disk.keys)
        print("plain" if cipher is None else "%s %s" % (cipher[0].hex(), cipher[1].hex()))
        return 0
    # A Swift container server that cannot take its database's lock at once
    # lists without the updates still pending for it: on a crowded machine a
    # listing made right after a write or a delete can lack it for a moment.
    # What is still wrong after a few seconds is what the disk holds.
    for attempt in range(args.attempts):
        if attempt:
            time.sleep(1)
        disk = Disk(swift, args.container, prefix, args.password)
        disk.check_data_objects()
        if args.compare:
            compare_with_folder(disk, args.compare, args.skip)
        if not disk.problems:
            break
    if args.json:
        print(json.dumps({
            "directories": {p: {"marker": m, "attributes": a} for p, (m, a) in sorted(disk.directories.items())},
            "files": {p: {"marker": m, "size": s, "attributes": a} for p, (m, s, a) in sorted(disk.files.items())},
            "encryptedNames": disk.name_key is not None,
        }, indent=1, sort_keys=True))
    for problem in disk.problems:
        print(problem, file=sys.stderr)
    return 1 if disk.problems else 0


if __name__ == "__main__":
    sys.exit(main())
