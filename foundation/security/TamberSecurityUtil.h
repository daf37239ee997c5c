// Security helpers over OpenSSL's libcrypto: the keyed digest that signs
// requests (HMAC-SHA1), lower-case hexadecimal MD5 digests, random numbers
// and random hexadecimal strings, the machine key that ties stored settings
// to one installation, and the password-based string cipher with which
// secret configuration values are stored ("ENCRYPTED:" texts).
//
// Every function is re-entrant (each call has its own digest and cipher
// contexts) and none throws.
#pragma once

#include <cstddef>

#include "foundation/strings/CStr.h"

typedef struct evp_cipher_st EVP_CIPHER;

// Sets OpenSSL up now, once per process. An object built at static time
// whose destructor stops a thread that uses OpenSSL calls this before it is
// built: exit handlers run in the reverse order of their registration, so
// OpenSSL's own clean-up at exit then runs after that destructor has joined
// the thread, not while the thread still signs or fetches (its per-thread
// state would outlive the library, and its calls would meet freed state).
void InitCryptoLibrary();

// HMAC-SHA1 (RFC 2104) of the NUL-terminated message under the NUL-terminated
// key; writes the 20-byte digest. Null counts as the empty text.
void ComputeHMACSHA1(const char* message, const char* key, unsigned char digest[20]);

// Append the 32-character lower-case hexadecimal MD5 digest to out (callers
// usually pass an empty string). MD5HexOfCStr digests all Len() bytes of the
// string, 0 bytes included; MD5HexOfString the bytes before the first 0.
void MD5Hex(const void* data, int length, CStr& out);
void MD5HexOfCStr(const CStr& data, CStr& out);
void MD5HexOfString(const char* text, CStr& out);

// OpenSSL's RC4, fetched once from the legacy provider loaded into a library
// context of its own (the rest of the process keeps the default set of
// algorithms). Null when the provider cannot be loaded. The cipher lives
// until the process ends; any thread may use it.
const EVP_CIPHER* GetLegacyRC4Cipher();

// Four bytes of the cryptographic random generator.
unsigned int RandomUInt32();

// Writes min(length, 64), rounded down to an even count, lower-case
// hexadecimal characters (two per random byte) and a NUL into out, which
// holds length + 1 bytes. Returns the position of the NUL.
char* RandomHexString(char* out, int length);

// The machine key: 32 lower-case hexadecimal characters, the MD5 digest of
// the computer's identity (the SID text of an account named like the
// computer, else the computer name) followed by this installation's 32-digit
// suffix. The suffix is drawn at random once and kept in the file
// "machinekey.id" (mode 0600) of the common application-data folder, so the
// key is the same for every process of the installation. When that file can
// be neither read nor created the process uses a suffix of its own (the key
// is then stable only for this process) and says so in the debug log.
CStr GetMachineKey();

// The settings string cipher. The text is the standard base64 form of:
// salt (8 hexadecimal characters), check (the MD5 hex digest of salt and
// password, 32 characters), then the plaintext under RC4 with the MD5 digest
// of the password as key.
//
// EncryptWithPassword: "" for a null or empty plaintext; password must not
// be null.
CStr EncryptWithPassword(const char* plaintext, const char* password);
// True with the plaintext; true with "" for a null or empty cipher text;
// false for a null password or when the check does not match (wrong password
// or damaged text), plaintext then unchanged.
bool DecryptWithPassword(const char* cipherText, const char* password, CStr& plaintext);

// UTF-16 to UTF-8; "" when the text cannot be converted or is null.
CStr ToUTF8CStr(const char16_t* text);

// Whether an "Authorization" header value carries password as the password
// of Basic credentials (any user name). The comparison takes the same time
// wherever the texts differ, and a value longer than 4 KiB is refused
// unread. False for an empty password.
bool BasicAuthorizationCarries(const char* authorization, const char* password, size_t passwordLength);
