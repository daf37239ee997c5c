"""The helper server's side of the delta upload, for the helper stand-in
(helperserver.py) and for tests that need no server.

startupdate: the body is the description of a GET of the stored object,
"URL\\r\\nheader block". The stand-in fetches the object with exactly that
request and answers its block signatures:
  4 bytes   N, big-endian: the length of the head, these four bytes included
  N-4 bytes the document <updateinfo> with crypttype, cryptsalt, filesize,
            blocksize, numblocks, hashsize, hashseed, updatekey
  then      per block: the 4-byte big-endian weak checksum and the first
            hashsize bytes of MD5(seed as 4 big-endian bytes + block)
The object's bytes are kept under the update key for the updatefile call.

updatefile: the body is a sequence of records, each a type byte and a 4-byte
big-endian field:
  2, L, L bytes   the description "update key\\nfile size\\nURL\\nheader block"
                  of the new object's PUT; first, once
  0, L, L bytes   literal bytes of the new file
  1, first, last  the old object's blocks first to last (a second 4-byte
                  field), in order
The stand-in rebuilds the new file, answers 304 when it equals the stored
object, and otherwise PUTs it as described and answers 200 with the store's
ETag.

Weak checksum of bytes x1..xL, each taken as a signed 8-bit value:
s1 = sum(xi), s2 = sum((L - i + 1) * xi), checksum = (s1 mod 2^16) +
(s2 mod 2^16) * 2^16.

Command line:
  helper_delta.py sign OLD BLOCKSIZE HASHSIZE SEED > answer.bin
      the startupdate answer for the file OLD (update key "local")
  helper_delta.py apply OLD BODY NEW [BLOCKSIZE]
      rebuilds NEW from OLD and an updatefile body (block size 2048 unless
      given); prints one line per record: "2 LENGTH", "0 LENGTH" or
      "1 FIRST LAST"
Errors in the body are reported on standard error with exit status 1.
"""

import hashlib
import itertools
import struct
import sys
import threading
import uuid
from xml.sax.saxutils import escape

import replay
import standin

DEFAULT_BLOCK_SIZE = 2048
DEFAULT_HASH_SIZE = 16
DEFAULT_HASH_SEED = 0x5EED1234

RECORD_LITERAL = 0
RECORD_BLOCKS = 1
RECORD_DESCRIPTION = 2


class BodyError(ValueError):
    """An updatefile body that cannot be applied."""


# ---- Signatures -------------------------------------------------------------------


def weak_checksum(block):
    signed = memoryview(bytes(block)).cast("b")
    s1 = sum(signed)
    # The sum of the running sums weighs the first byte L times, the last once.
    s2 = sum(itertools.accumulate(signed))
    return ((s1 & 0xFFFF) + ((s2 & 0xFFFF) << 16)) & 0xFFFFFFFF


def strong_hash(block, seed, hash_size):
    return hashlib.md5(struct.pack(">I", seed & 0xFFFFFFFF) + bytes(block)).digest()[:hash_size]


def block_count(size, block_size):
    return (size + block_size - 1) // block_size


def sign(old, block_size, hash_size, seed, update_key, crypt_type="", crypt_salt=""):
    """The startupdate answer for the object bytes old."""
    count = block_count(len(old), block_size)
    table = bytearray()
    for i in range(count):
        block = old[i * block_size:(i + 1) * block_size]
        table += struct.pack(">I", weak_checksum(block))
        table += strong_hash(block, seed, hash_size)
    fields = [
        ("crypttype", crypt_type),
        ("cryptsalt", crypt_salt),
        ("filesize", str(len(old))),
        ("blocksize", str(block_size)),
        ("numblocks", str(count)),
        ("hashsize", str(hash_size)),
        ("hashseed", str(seed & 0xFFFFFFFF)),
        ("updatekey", update_key),
    ]
    xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><updateinfo>" + "".join(
        "<%s>%s</%s>" % (name, escape(value), name) for name, value in fields) + "</updateinfo>"
    head = xml.encode("utf-8")
    return struct.pack(">I", 4 + len(head)) + head + bytes(table)


# ---- Records ------------------------------------------------------------------------


def parse_records(body):
    """(description bytes, [(type, a, b)]) of an updatefile body, where a
    literal is (0, offset, length) into body and a run is (1, first, last)."""
    records = []
    description = None
    pos = 0
    while pos < len(body):
        if pos + 5 > len(body):
            raise BodyError("record head cut off at byte %d" % pos)
        kind = body[pos]
        (field,) = struct.unpack(">I", body[pos + 1:pos + 5])
        pos += 5
        if kind == RECORD_DESCRIPTION:
            if description is not None or records:
                raise BodyError("the description is not the first record")
            if pos + field > len(body):
                raise BodyError("description cut off")
            description = bytes(body[pos:pos + field])
            pos += field
        elif description is None:
            raise BodyError("the body does not start with the description")
        elif kind == RECORD_LITERAL:
            if pos + field > len(body):
                raise BodyError("literal of %d bytes cut off at byte %d" % (field, pos))
            records.append((RECORD_LITERAL, pos, field))
            pos += field
        elif kind == RECORD_BLOCKS:
            if pos + 4 > len(body):
                raise BodyError("block run cut off")
            (last,) = struct.unpack(">I", body[pos:pos + 4])
            pos += 4
            records.append((RECORD_BLOCKS, field, last))
        else:
            raise BodyError("unknown record type %d at byte %d" % (kind, pos - 5))
    if description is None:
        raise BodyError("empty body")
    return description, records


def rebuild(old, block_size, body, records):
    count = block_count(len(old), block_size)
    out = bytearray()
    for kind, a, b in records:
        if kind == RECORD_LITERAL:
            out += body[a:a + b]
        else:
            if not (0 <= a <= b < count):
                raise BodyError("block run %d-%d outside the %d blocks" % (a, b, count))
            out += old[a * block_size:(b + 1) * block_size]
    return bytes(out)


def parse_update_description(description):
    """(update key, file size, URL, header block) of an updatefile description."""
    text = description.decode("latin-1")
    parts = text.split("\n", 3)
    if len(parts) != 4:
        raise BodyError("description without key, size, URL and headers")
    key, size, url, header_block = parts
    try:
        size = int(size)
    except ValueError:
        raise BodyError("description size %r is not a number" % size)
    return key, size, url, header_block


# ---- Server side ------------------------------------------------------------------------

_lock = threading.Lock()
# Update key -> (bytes of the stored object, block size) as signed.
_signed = {}


def _option(req, name, default):
    value = getattr(req.args, name, None)
    return default if value is None else value


def start_update(req, store):
    """The answer to POST /tambertools/startupdate."""
    url, sep, header_block = req.body.decode("latin-1").partition("\r\n")
    if not sep or not url:
        return standin.Response(400, b"startupdate body is not a description")
    status, _, data = replay.perform(store, "GET", url, header_block)
    if status == 404:
        # Nothing stored to patch: the client uploads the whole file.
        return standin.Response(403, b"")
    if status != 200:
        return standin.Response(502, b"store answered %d to the described GET: %s" % (status, data[:500]))
    block_size = int(_option(req, "block_size", DEFAULT_BLOCK_SIZE))
    hash_size = int(_option(req, "hash_size", DEFAULT_HASH_SIZE))
    seed = int(_option(req, "hash_seed", DEFAULT_HASH_SEED))
    key = uuid.uuid4().hex
    answer = sign(data, block_size, hash_size, seed, key,
                  str(_option(req, "crypt_type", "")), str(_option(req, "crypt_salt", "")))
    with _lock:
        _signed[key] = (data, block_size)
    return standin.Response(200, answer, [("Content-Type", "application/octet-stream")])


def update_file(req, store):
    """The answer to PUT /tambertools/updatefile."""
    body = req.body
    try:
        description, records = parse_records(body)
        key, size, url, header_block = parse_update_description(description)
        with _lock:
            signed = _signed.get(key)
        if signed is None:
            return standin.Response(400, b"unknown update key")
        old, block_size = signed
        new = rebuild(old, block_size, body, records)
    except BodyError as e:
        return standin.Response(400, str(e).encode())
    if len(new) != size:
        return standin.Response(400, b"rebuilt %d bytes, the description announced %d" % (len(new), size))
    if new == old:
        return standin.Response(304, b"")
    status, headers, data = replay.perform(store, "PUT", url, header_block, body=new)
    if status // 100 != 2:
        # The store's refusal goes back as it is: the header block was the
        # client's own.
        return standin.Response(status, data)
    etag = replay.header(headers, "ETag") or ""
    return standin.Response(200, b"", [("ETag", etag)])


# ---- Command line ---------------------------------------------------------------------------


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    if len(argv) == 6 and argv[1] == "sign":
        old = _read(argv[2])
        sys.stdout.buffer.write(sign(old, int(argv[3]), int(argv[4]), int(argv[5]), "local"))
        return 0
    if len(argv) in (5, 6) and argv[1] == "apply":
        old = _read(argv[2])
        body = _read(argv[3])
        block_size = int(argv[5]) if len(argv) == 6 else DEFAULT_BLOCK_SIZE
        try:
            description, records = parse_records(body)
            new = rebuild(old, block_size, body, records)
        except BodyError as e:
            sys.stderr.write("helper_delta: %s\n" % e)
            return 1
        with open(argv[4], "wb") as f:
            f.write(new)
        lines = ["2 %d" % len(description)]
        for kind, a, b in records:
            lines.append("%d %d %d" % (kind, a, b) if kind == RECORD_BLOCKS else "0 %d" % b)
        sys.stdout.write("\n".join(lines) + "\n")
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
