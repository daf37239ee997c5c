// KeyManager: the keys of one online disk.
//
// It knows every key with which an object of the disk may have been
// encrypted (the storage account's secret key, the data key, then the older
// decryption keys, in that order), the one data key with which new data is
// encrypted (empty: new data is stored in plain), and, for a disk with
// encrypted names, the key of the name cipher. An object names its key only
// by a salted hash in its "crypt" header; GetKeyFromKeyHash finds the key
// that hash was made from.
//
// One per online disk, a member of the disk. Until SetKeys runs every key is
// empty: uploads are not encrypted and encrypted objects fail with
// "xUnknownEncryptionKey".
//
// Thread rule: SetKeys may run while other threads look keys up: the lock
// makes each lookup see either the old or the new set. The getters copy
// under the same lock.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/threads/TamberLock.h"

class KeyManager {
 public:
  static constexpr int kKeyHashLength = 40;
  static constexpr int kFilenameKeyLength = 32;

  // Empty keys, names not encrypted.
  KeyManager();
  // Wipes the name key.
  ~KeyManager();
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  // Replaces every key. decryptionKeys and filenameKey may be null. With
  // encryptFilenames the name key is derived from filenameKey (EVP_BytesToKey,
  // MD5, one round). Throws 89 "xAssertFailed" "filenameEncryptionKey != NULL
  // && strlen(filenameEncryptionKey) > 0" when encryptFilenames is set
  // without a filenameKey; the key set is then left as it was.
  void SetKeys(const char* accountKey, const char* dataKey, const TamberStringArray* decryptionKeys,
               bool encryptFilenames, const char* filenameKey);

  // The 40-character hash that a "crypt" header carries: "%08x" of r and the
  // lower-case hex MD5 of r's four bytes (big-endian, or little-endian when
  // asked) followed by the key's bytes. key null: the current data key.
  // Never throws.
  CStr GetKeyHash(uint32 r, const char* key, bool littleEndian);

  // The key whose hash (either byte order of r) is keyHash, searched in key
  // order. Throws 38 "xInvalidEncryptionHeader" for a hash that is not 40
  // characters long, 39 "xUnknownEncryptionKey" "The decryption key required
  // for this file was not found" when no key matches.
  CStr GetKeyFromKeyHash(const char* keyHash);

  // Copies of the current keys ("" when unset); safe from any thread.
  CStr GetAccountKey() const;
  CStr GetDataKey() const;
  bool GetEncryptFilenames() const;
  // Whether SetKeys has run: a 2.0 disk that found no key file has none
  // yet, and would store what it writes, names included, in plain.
  bool HasKeys() const;
  // The name cipher's AES-256 key (the schedules for encrypting and
  // decrypting names are expanded from it). False, out untouched, while
  // names are not encrypted.
  bool GetFilenameKey(unsigned char out[kFilenameKeyLength]) const;
  // The number of keys in the search list, and a copy of one ("" outside).
  int GetKeyCount() const;
  CStr GetKeyAt(int index) const;

 private:
  mutable TFastMutex lock;
  CStr accountKey;
  CStr dataKey;
  // accountKey, dataKey, then the decryption keys, in that order.
  TamberStringArray keys;
  bool encryptFilenames;
  bool keysSet = false;
  unsigned char filenameKey[kFilenameKeyLength];
};
