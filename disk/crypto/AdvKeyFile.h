// AdvKeyFile: the content of a 2.0 online disk's key file "0.key".
//
// The key file holds the disk's random data key (which also keys the name
// cipher), whether new files are encrypted, whether names are encrypted, and
// the older keys with which objects may have been encrypted. Its text is
//   <keyfile><encryptnewfiles>1</encryptnewfiles><encryptfilenames>0</encryptfilenames>
//   <encryptionkey>KEY</encryptionkey><decryptionkeys><value>K1</value>...</decryptionkeys></keyfile>
// on one line, without an XML declaration. A key that XML cannot carry byte
// for byte is written as "BASE64:" and its standard Base64 form.
//
// Objects live for the duration of one key-file call; one thread at a time.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"

class AdvKeyFile {
 public:
  static constexpr const char* kBase64Prefix = "BASE64:";

  // encryptionKey "", encryptNewFiles true, encryptFilenames false, no
  // decryption keys.
  AdvKeyFile();
  virtual ~AdvKeyFile();
  AdvKeyFile(const AdvKeyFile&) = delete;
  AdvKeyFile& operator=(const AdvKeyFile&) = delete;

  // A new data key: 32 bytes of the strong random generator in standard
  // Base64 (44 characters). Throws 88 "xRandomKeyGenerationFailed" when 100
  // draws all fail.
  static CStr GenerateEncryptionKey();

  // Fills the fields from a key file text; elements missing from it leave
  // their fields as they are, decryption keys are appended. Throws 10
  // "xXMLParseFailed" "Invalid key file: %s" (the parser's error) for text
  // that is not XML.
  void ParseFromXML(const char* text);
  // The key file text. Never throws.
  CStr SerializeToXML() const;

  // Whether a decryption key has exactly these bytes.
  bool HasDecryptionKey(const char* key) const;

  CStr encryptionKey;
  bool encryptNewFiles;
  bool encryptFilenames;
  // Owning; empty keys are not written.
  TamberStringArray decryptionKeys;
};

// A key file for a disk that has none: a fresh data key, encryptNewFiles
// true, encryptFilenames as given, and as decryption keys the account key
// followed by the legacy keys (legacyKeys may be null). The caller owns the
// result. Throws what GenerateEncryptionKey throws.
AdvKeyFile* CreateNewKeyFile(const char* accountKey, const TamberStringArray* legacyKeys, bool encryptFilenames);
