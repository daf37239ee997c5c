/*
 * Holds one disk's keys behind a single lock and finds, for the hash in an object's header, the
 * key that produced it. SetKeys builds the search list; GetKeyFromKeyHash walks it and recomputes
 * GetKeyHash per candidate, because a hash cannot be turned back into its key. The getters hand
 * out copies, so a caller's key outlives a later SetKeys.
 */
#include "disk/crypto/KeyManager.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "disk/crypto/ObjectKeyDerivation.h"
#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"

KeyManager::KeyManager() : keys(50, 25), encryptFilenames(false) { memset(filenameKey, 0, sizeof filenameKey); }

// A plain memset on memory about to die may be optimised away; OPENSSL_cleanse is not.
KeyManager::~KeyManager() { OPENSSL_cleanse(filenameKey, sizeof filenameKey); }

void KeyManager::SetKeys(const char* newAccountKey, const char* newDataKey, const TamberStringArray* decryptionKeys,
                         bool newEncryptFilenames, const char* newFilenameKey) {
  TAutoLock guard(&lock);
  if (newEncryptFilenames) {
    // Checked before anything changes, so a refused call leaves the disk
    // with the keys it had.
    if (newFilenameKey == nullptr || newFilenameKey[0] == 0) {
      OV_THROW(xAssertFailed, "filenameEncryptionKey != NULL && strlen(filenameEncryptionKey) > 0");
    }
    DeriveAES256Key(newFilenameKey, static_cast<int>(strlen(newFilenameKey)), filenameKey);
  } else {
    OPENSSL_cleanse(filenameKey, sizeof filenameKey);
  }
  accountKey = newAccountKey;
  dataKey = newDataKey;
  encryptFilenames = newEncryptFilenames;
  keys.RemoveAll(true);
  keys.Add(accountKey);
  keys.Add(dataKey);
  if (decryptionKeys != nullptr) keys.AddAll(*decryptionKeys);
  keysSet = true;
}

// With r = 0x01020304, MD5 is fed 01 02 03 04 before the key, or 04 03 02 01 when littleEndian is
// set. The text starts with "01020304" either way, and 8 + 32 digits make kKeyHashLength.
CStr KeyManager::GetKeyHash(uint32 r, const char* key, bool littleEndian) {
  CStr currentKey;
  if (key == nullptr) {
    currentKey = GetDataKey();
    key = currentKey;
  }
  unsigned char rBytes[4];
  for (int i = 0; i < 4; ++i) {
    const int shift = littleEndian ? 8 * i : 8 * (3 - i);
    rBytes[i] = static_cast<unsigned char>(r >> shift);
  }
  CStr input;
  input.AppendBytes(rBytes, 4);
  input += key;
  CStr hash;
  hash.Format("%08x", r);
  MD5HexOfCStr(input, hash);
  return hash;
}

CStr KeyManager::GetKeyFromKeyHash(const char* keyHash) {
  TAutoLock guard(&lock);
  if (keyHash == nullptr || strlen(keyHash) != kKeyHashLength) {
    OV_THROW_FORMAT(xInvalidEncryptionHeader, "Invalid key hash: %s", keyHash != nullptr ? keyHash : "");
  }
  char rText[9];
  memcpy(rText, keyHash, 8);
  rText[8] = 0;
  // Text that is not hex still yields some number here, but the comparison with the whole hash
  // then fails and the search ends in xUnknownEncryptionKey.
  const uint32 r = static_cast<uint32>(strtoul(rText, nullptr, 16));
  for (int i = 0; i < keys.GetCount(); ++i) {
    const CStr* key = keys.GetAt(i);
    if (key == nullptr) continue;
    // Passing a key keeps GetKeyHash from calling GetDataKey, which would take the lock already
    // held here.
    if (GetKeyHash(r, *key, false).Equals(keyHash) || GetKeyHash(r, *key, true).Equals(keyHash)) return *key;
  }
  OV_THROW(xUnknownEncryptionKey, "The decryption key required for this file was not found");
}

CStr KeyManager::GetAccountKey() const {
  TAutoLock guard(&lock);
  return accountKey;
}

CStr KeyManager::GetDataKey() const {
  TAutoLock guard(&lock);
  return dataKey;
}

bool KeyManager::GetEncryptFilenames() const {
  TAutoLock guard(&lock);
  return encryptFilenames;
}

bool KeyManager::HasKeys() const {
  TAutoLock guard(&lock);
  return keysSet;
}

bool KeyManager::GetFilenameKey(unsigned char out[kFilenameKeyLength]) const {
  TAutoLock guard(&lock);
  // Flag and key are read under one lock hold, so they come from the same SetKeys call.
  if (!encryptFilenames) return false;
  memcpy(out, filenameKey, sizeof filenameKey);
  return true;
}

int KeyManager::GetKeyCount() const {
  TAutoLock guard(&lock);
  return keys.GetCount();
}

CStr KeyManager::GetKeyAt(int index) const {
  TAutoLock guard(&lock);
  const CStr* key = keys.GetAt(index);
  return key != nullptr ? *key : CStr();
}
