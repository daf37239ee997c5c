// Elliptic-curve key pairs and ECDSA signatures over libcrypto, kept as text
// so that they can travel inside XML and XML-RPC:
//   - a private key is the private scalar in hexadecimal digits (either case),
//     written with all its leading zeros, because its digit count picks the
//     curve (48 digits: prime192v1, 64 digits: prime256v1, else secp128r1);
//   - a public key is the curve point in hexadecimal: "02"/"03" + X
//     (compressed) or "04" + X + Y; keys made here are compressed and upper
//     case, and keys compare byte for byte, so "02ab.." and "02AB.." differ;
//   - a signature is the DER sequence of r and s in standard base64.
//
// The data given to ECCSign and ECCVerify is used as the ECDSA digest itself
// (nothing is hashed here): the peers sign short random challenges.
//
// ECCKeyManager holds the keys the account service hands out, by public key.
// (The record of an online disk's key file is the disk layer's AdvKeyFile.)
#pragma once

#include <openssl/ec.h>

#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberStringDict.h"

// ---- Free functions --------------------------------------------------------
// All are reentrant, keep no state and never throw: a bad key text or a
// failed signature gives "" or false.

// OpenSSL NID of the curve for a key size: 192 -> prime192v1 (409),
// 256 -> prime256v1 (415), any other size -> secp128r1 (706).
int ECCCurveForKeyBits(int bits);
// A new group of ECCCurveForKeyBits(bits); the caller frees it with
// EC_GROUP_free. Null only when libcrypto cannot build the curve.
EC_GROUP* ECCCreateGroup(int bits);

// Size in bits of a public key text: 2 * length - 4 for "04..." texts,
// 4 * length - 8 otherwise. Null counts as "".
int ECCPublicKeyBits(const char* publicKey);
// Size in bits of a private key text: 4 * its digit count. Null counts as "".
int ECCPrivateKeyBits(const char* privateKey);

// The compressed public key (upper-case hexadecimal) of a private key text;
// "" when the text is not a non-zero hexadecimal number.
CStr ECCDerivePublicKey(const char* privateKey);

// The base64 DER signature of length bytes of data under the private key;
// "" when the key text is not a non-zero hexadecimal number, length is
// negative, or signing fails.
CStr ECCSign(const void* data, int length, const char* privateKey);

// True only when signature (base64 DER) is a valid ECDSA signature of the
// data under publicKey. A key or signature that does not parse gives false.
bool ECCVerify(const void* data, int length, const char* signature, const char* publicKey);

// ---- ECCKeyManager --------------------------------------------------------
// The set of known keys: public key text -> private key text (or none).
// Keys are only ever added or replaced by the same public key, never removed.
// Thread rule: every operation is safe for concurrent use; each takes the
// manager's recursive lock for its whole run.
class ECCKeyManager {
public:
    ECCKeyManager();
    // Deletes every stored private key text.
    virtual ~ECCKeyManager();

    ECCKeyManager(const ECCKeyManager&) = delete;
    ECCKeyManager& operator=(const ECCKeyManager&) = delete;

    // Stores publicKey without a private part; a private part stored earlier
    // under the same key is deleted. Null or "" is ignored.
    void AddPublicKey(const char* publicKey);
    // Derives the public key and stores the pair, deleting an earlier private
    // part of the same public key. Null or "" is ignored. A text that is not
    // hexadecimal is stored under the empty public key (and still counts for
    // Sign without a hint).
    void AddPrivateKey(const char* privateKey);

    // A new owning array (50 slots, 25 percent growth) of every stored public
    // key in the dictionary's order; the caller deletes it.
    TamberStringArray* GetPublicKeys();

    // True when signature verifies under any stored public key.
    bool VerifyWithAnyKey(const void* data, int length, const char* signature);

    // The base64 signature of the data. With a hint, the private key stored
    // under that exact public key signs; without one (null or ""), the only
    // stored private key signs. "" when that key text cannot sign.
    // Throws OVException 137 xSignError: "Hint key not found in key
    // manager." (hint not stored), "Hint key has no private key in key
    // manager." (hint stored without a private part), "Expected 1 private
    // key, found %d." (no hint, and not exactly one private key stored).
    CStr Sign(const void* data, int length, const char* hintPublicKey);

private:
    // Guards every compound step (look up then replace, walk then use) so
    // that no private text is used after another thread replaced it.
    TFastMutex lock_;
    TamberStringDict<CStr, TFastMutex> keys_;
};

