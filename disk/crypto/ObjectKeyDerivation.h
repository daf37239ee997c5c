// How a stored object's cipher key and counter follow from a key text and the
// object's salt.
//
// The key material is the key text followed by the salt in lower case; the
// cipher key is OpenSSL's EVP_BytesToKey over it with MD5, no salt and one
// round (for 32 bytes: MD5(material) followed by the first half of
// MD5(MD5(material) + material)); the first AES counter block is the MD5 of
// the salt as it was given, not lower-cased. The derivation is deliberately
// one fast digest per object: the keys it starts from are random data keys,
// not passwords typed by a person.
//
// These are stored formats: objects, key files and backup blocks written by
// every earlier client depend on each byte. Reentrant; nothing here throws.
#pragma once

#include <cstddef>

#include "foundation/strings/CStr.h"

// The key text's first 1023 bytes, then the salt with every ASCII letter in
// lower case, cut at 1024 bytes in all. Null texts count as "".
CStr BuildObjectKeyMaterial(const char* key, const char* salt);

// EVP_BytesToKey (MD5, no salt, one round) over length bytes of data, for a
// 32-byte AES-256 key or a 16-byte RC4 key.
void DeriveAES256Key(const void* data, int length, unsigned char out[32]);
void DeriveRC4Key(const void* data, int length, unsigned char out[16]);

// The first counter block of an object: MD5 of the salt's bytes.
void DeriveCounterBlock(const char* salt, unsigned char out[16]);

// MD5 of length bytes of data into out; false when OpenSSL refuses. The
// digest's implementation is looked up once for the process, not per call.
bool DigestMD5(const void* data, size_t length, unsigned char out[16]);
