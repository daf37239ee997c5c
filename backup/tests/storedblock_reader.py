"""An independent reader of backup chunks, written from the stored-block
layout alone, with Python's hashlib and zlib and the cryptography package.

  storedblock_reader.py CHUNK INDEX KEYFILE [CHUNK INDEX KEYFILE ...]

CHUNK is a chunk object: stored blocks one after another. INDEX has one line
per block: offset, stored length and the lower-case hex MD5 of the plain
bytes, separated by blanks (in the vault these live in its database).
KEYFILE holds the data key text (empty: the blocks must be unencrypted).

A stored block is one flags byte (bit 0: zlib stream, bit 1: encrypted),
then, when encrypted, 16 random bytes R, then the payload. An encrypted
payload is AES-256 in counter mode: H = hex(MD5(R)); key material = the
first 1023 bytes of the key and H, at most 1024 bytes; key = MD5(M) +
first half of MD5(MD5(M) + M) (EVP_BytesToKey with MD5, one round); first
counter block = MD5(H).

Prints one line per block: "ok <index> <flags> <plain length>", or
"bad <index> <reason>", and "chunk <path>" before the blocks of each chunk;
exits 1 when any block is bad.
"""

import hashlib
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def decrypt(key, r, payload):
    h = hashlib.md5(r).hexdigest()
    material = (key[:1023] + h.lower().encode("ascii"))[:1024]
    d1 = hashlib.md5(material).digest()
    d2 = hashlib.md5(d1 + material).digest()
    aes_key = d1 + d2[:16]
    counter = hashlib.md5(h.encode("ascii")).digest()
    decryptor = Cipher(algorithms.AES(aes_key), modes.CTR(counter)).decryptor()
    return decryptor.update(payload) + decryptor.finalize()


def read_block(data, key):
    flags = data[0]
    if flags & ~3:
        raise ValueError("unknown flag bits %#x" % flags)
    payload = data[1:]
    if flags & 2:
        if not key:
            raise ValueError("encrypted block and no key")
        payload = decrypt(key, data[1:17], data[17:])
    if flags & 1:
        inflater = zlib.decompressobj()
        plain = inflater.decompress(payload)
        if not inflater.eof or inflater.unused_data:
            raise ValueError("zlib stream does not end with the block")
        payload = plain
    return flags, payload


def read_chunk(chunk_path, index_path, key_path):
    """Prints the lines of one chunk; True when every block is good."""
    print("chunk %s" % chunk_path)
    with open(chunk_path, "rb") as f:
        chunk = f.read()
    with open(key_path, "rb") as f:
        key = f.read()
    good = True
    end = 0
    with open(index_path) as f:
        for number, line in enumerate(f):
            offset, length, digest = line.split()
            offset, length = int(offset), int(length)
            if offset != end:
                print("bad %d not where the previous block ended" % number)
                good = False
            end = offset + length
            try:
                flags, plain = read_block(chunk[offset:offset + length], key)
            except Exception as e:  # noqa: BLE001 - every failure is a bad block
                print("bad %d %s" % (number, e))
                good = False
                continue
            if hashlib.md5(plain).hexdigest() != digest:
                print("bad %d digest" % number)
                good = False
                continue
            print("ok %d %d %d" % (number, flags, len(plain)))
    if end != len(chunk):
        print("bad chunk has %d bytes after its last block" % (len(chunk) - end))
        good = False
    return good


def main():
    args = sys.argv[1:]
    good = True
    for at in range(0, len(args) - 2, 3):
        good = read_chunk(*args[at:at + 3]) and good
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main()
