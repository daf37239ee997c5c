// The "crypt" and "crypt-salt" metadata headers of stored objects, and the
// cipher they call for.
//
// Each encrypted object carries, behind the storage's metadata prefix
// ("x-amz-meta-" on Amazon S3, "X-Object-Meta-" on Nimbox):
//   crypt:      "aes_salted_" + key hash  (AES-256 counter mode; the only value written)
//               "rc4_salted_" + key hash  (RC4; read only)
//               "rc4_awskey"              (RC4 with the storage account's secret key; read only)
//   crypt-salt: 32 lower-case hex digits, the object's own salt
// An object without a crypt header, or with any other value, is plain.
// Services change the letter case of metadata names (Swift answers
// "X-Object-Meta-Crypt-Salt"), so names are matched without regard to case.
//
// Thread rule: the functions keep no state; the operation and key manager
// they are given follow their own rules.
#pragma once

#include "foundation/strings/CStr.h"

class ActiveOperation;
class KeyManager;
struct ResumeInfo;

inline constexpr const char* kCryptHeaderName = "crypt";
inline constexpr const char* kCryptSaltHeaderName = "crypt-salt";
inline constexpr const char* kCryptTypeAES = "aes_salted_";
inline constexpr const char* kCryptTypeRC4 = "rc4_salted_";
inline constexpr const char* kCryptTypeAccountKey = "rc4_awskey";

// The crypt type and salt that the helper server reports for an object being
// updated or resumed (UpdateInfo / ResumeInfo). Texts are not owned.
struct ExistingEncryption {
  const char* cryptType = nullptr;
  const char* cryptSalt = nullptr;
};

// Finds prefix + "crypt" and prefix + "crypt-salt" among answer header lines
// (names in any case, blanks after the colon skipped, the value up to the end
// of its line). outSalt is URL-decoded ("+" stays "+") and "" when absent.
// False, both outputs emptied, when there is no crypt header. Never throws.
bool ReadCryptHeaders(const char* headers, const char* metadataPrefix, CStr& outType, CStr& outSalt);

// Sets the operation's cipher for an object with these header values: the
// account key for "rc4_awskey", the key found by its hash for the salted
// types; nothing for any other value. An empty salt means none (the
// operation's path stands in). Throws 38 "xInvalidEncryptionHeader", 39
// "xUnknownEncryptionKey" from the key lookup, and the cipher's failures.
void SetupDecryption(ActiveOperation* operation, KeyManager* keyManager, const CStr& cryptType, const CStr& cryptSalt);

// The header text of an upload and the cipher of its operation.
// existing (or null): the encryption of the object being updated or resumed;
// it is continued only when it uses the current data key with AES (or, for a
// plain upload, is plain), else the update flag is cleared or the resume
// offset set to 0 so that the whole file goes up again. With encrypt and
// nothing continued: a fresh key hash and salt under the current data key.
// Without encrypt nothing is added. inOutUpdate and resume may be null.
// Throws the cipher's failures.
void BuildCryptHeaders(bool encrypt, bool* inOutUpdate, CStr& outHeaders, ActiveOperation* operation,
                       const ExistingEncryption* existing, ResumeInfo* resume, KeyManager* keyManager,
                       const char* metadataPrefix);
