// KeyFileManager: reads, writes and re-encrypts the key file "0.key" of a
// 2.0 online disk, and fills the disk's KeyManager from it.
//
// The key file holds the disk's random data key and its older keys
// (AdvKeyFile). With a disk password it is stored encrypted under that
// password (AES-256 counter mode, with the usual crypt headers); without one
// it is stored in plain and new data is not encrypted. The password never
// encrypts data itself: changing it rewrites only the key file.
//
// Short-lived: built over the disk's parts for one call and dropped. The key
// manager, operation list and storage request belong to the disk and must
// outlive it. Key-file transfers appear among the disk's running operations.
// Thread rule: one thread per object; the disk's parts follow their own
// rules.
//
// Failures carry this class's location. 91 "xIncorrectBucketPassword" "The
// online disk password is incorrect" for a wrong password; 10
// "xXMLParseFailed" "Invalid key file: %s" for a key file that is not XML;
// 49 "xFileTooLarge" for a key file longer than kMaxKeyFileLength;
// 88 "xRandomKeyGenerationFailed"; 105 "xKeyNotFound" when a disk that holds
// data has a password but no key file; the storage request's failures.
#pragma once

#include "disk/ActiveOperation.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"

class AdvKeyFile;
class BaseStorageRequest;
class KeyManager;

class KeyFileManager {
 public:
  // The object name of the key file, at the root of the online disk.
  static constexpr const char* kKeyFileName = "0.key";
  // The root's change token, written by the first listing of the root; a
  // disk without it has never been listed.
  static constexpr const char* kRootTokenName = "0.dir";
  // A key file holds a data key and the older keys, some hundred bytes
  // each: one of a mebibyte would carry thousands of them. A longer object
  // is refused (49) before it is kept.
  static constexpr int kMaxKeyFileLength = 1 << 20;

  // accountKey: the storage account's secret key (copied). metadataPrefix:
  // "x-amz-meta-" or "X-Object-Meta-" (not copied; a constant).
  KeyFileManager(KeyManager* keyManager, const char* accountKey, ActiveOperationList* operationList,
                 BaseStorageRequest* storage, const char* metadataPrefix);

  // The key file read with password (null counts as ""), or null when the
  // disk has none. The caller owns the result. Throws 91 when the key file is
  // encrypted under another password, 10 when it is not XML.
  AdvKeyFile* ReadKeyFile(const char* password);
  // Stores file as the key file: encrypted under password, or in plain for
  // an empty one (then without the account's secret key, and with
  // encryptNewFiles off). Sets file's encryptNewFiles to match.
  void WriteKeyFile(AdvKeyFile* file, const char* password);
  // Fills the key manager from file (whose decryption keys may grow by its
  // data key when new files are not encrypted). Throws 89 "xAssertFailed"
  // when names are to be encrypted without a data key.
  void InstallKeys(AdvKeyFile* file);
  // Opening a disk: reads the key file with password and installs its keys.
  // A disk without key file keeps the key manager as it is, unless it has a
  // password and already holds objects: then 105 "xKeyNotFound", so that no
  // new data or name goes up in plain while the user believes it encrypted.
  void SetupKeyManager(const char* password);
  // Sets, changes or removes the disk password. The key file is read with
  // oldPassword (91 when wrong) or, when there is none, created with a fresh
  // data key (names encrypted only when checkRoot is set and the disk
  // holds no name yet: it has never been listed, or holds nothing but its
  // root token); legacyKeys (may be null) join its decryption keys;
  // then it is written under newPassword ("" removes the password; null
  // keeps the protection the key file had) and its keys are installed.
  void SetBucketPassword(const char* oldPassword, const char* newPassword, bool checkRoot,
                         const TamberStringArray* legacyKeys);

 private:
  // Whether the disk holds any object besides its root token.
  bool DiskHoldsObjects();

  KeyManager* keyManager;
  CStr accountKey;
  ActiveOperationList* operationList;
  BaseStorageRequest* storage;
  const char* metadataPrefix;
};
