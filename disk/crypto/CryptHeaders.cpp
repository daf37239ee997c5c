/*
 * Links the crypt type and salt kept in an object's metadata headers with the key, salt and cipher
 * of a transfer. For reading, the header pair is extracted first and its type then selects the key
 * and cipher. For writing, the pair is built and the operation is set up with the same key and
 * salt, so that a later read can find them again. An upload onto an existing object keeps that
 * object's pair if its encryption matches, and otherwise gives up the update or resume.
 */
#include "disk/crypto/CryptHeaders.h"

#include <strings.h>

#include <cstring>

#include "disk/ActiveOperation.h"
#include "disk/crypto/KeyManager.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "net/TamberServerRequest.h"

namespace {

// The value of the header line whose name is prefix + word (any case), or
// false. Only whole names at the start of a line count, so a value that
// happens to contain the name is never taken for the header.
bool FindMetadataHeader(const char* headers, const char* prefix, const char* word, CStr& out) {
  const size_t prefixLength = strlen(prefix);
  const size_t wordLength = strlen(word);
  for (const char* line = headers; line != nullptr && *line != 0;) {
    const char* end = line + strcspn(line, "\r\n");
    const size_t lineLength = static_cast<size_t>(end - line);
    // The length test comes first so that the colon's index lies inside the line. The colon ends
    // the name: with prefix "x-meta-" and word "crypt", index 12 of "x-meta-crypt-salt: 5" is '-',
    // so that line is not taken for "x-meta-crypt".
    if (lineLength > prefixLength + wordLength && strncasecmp(line, prefix, prefixLength) == 0 &&
        strncasecmp(line + prefixLength, word, wordLength) == 0 && line[prefixLength + wordLength] == ':') {
      const char* value = line + prefixLength + wordLength + 1;
      while (value < end && (*value == ' ' || *value == '\t')) ++value;
      out = CStr();
      out.AppendBytes(value, static_cast<int>(end - value));
      return true;
    }
    // Skips the whole run of line ends, so CR LF, a bare LF and blank lines all lead to the next
    // header.
    line = end;
    while (*line == '\r' || *line == '\n') ++line;
  }
  return false;
}

// A fresh salt: the lower-case hex MD5 of 16 bytes of the random generator.
CStr NewSalt() {
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 4) {
    const unsigned int r = RandomUInt32();
    memcpy(bytes + i, &r, 4);
  }
  CStr salt;
  // The 32 hex digits need no escaping in a header and pass unchanged through the URL decoding in
  // ReadCryptHeaders.
  MD5Hex(bytes, sizeof bytes, salt);
  return salt;
}

// Whether an upload may go on with the encryption of the stored object.
bool CanContinueEncryption(bool encrypt, const ExistingEncryption& existing, KeyManager* keyManager) {
  const char* type = existing.cryptType != nullptr ? existing.cryptType : "";
  // A plain upload can continue only an object that has no crypt type.
  if (!encrypt) return type[0] == 0;
  if (strncmp(type, kCryptTypeAES, strlen(kCryptTypeAES)) != 0) return false;
  try {
    // What follows the prefix is the key's hash. An object under an older key is still readable,
    // but new data is written with the data key, so the two must be equal.
    const CStr key = keyManager->GetKeyFromKeyHash(type + strlen(kCryptTypeAES));
    return key.EqualsCStr(keyManager->GetDataKey());
  } catch (OVException&) {
    // A failed key lookup counts as a mismatch: the upload starts afresh instead of failing.
    return false;
  }
}

}  // namespace

bool ReadCryptHeaders(const char* headers, const char* metadataPrefix, CStr& outType, CStr& outSalt) {
  outType = CStr();
  outSalt = CStr();
  if (headers == nullptr) return false;
  const char* prefix = metadataPrefix != nullptr ? metadataPrefix : "";
  if (!FindMetadataHeader(headers, prefix, kCryptHeaderName, outType)) return false;
  CStr salt;
  // A missing salt is no error: the result is still true and outSalt stays empty, which
  // SetupDecryption passes on as null.
  if (FindMetadataHeader(headers, prefix, kCryptSaltHeaderName, salt)) outSalt = URLDecode(salt, false);
  return true;
}

void SetupDecryption(ActiveOperation* operation, KeyManager* keyManager, const CStr& cryptType,
                     const CStr& cryptSalt) {
  const char* salt = cryptSalt.IsEmpty() ? nullptr : static_cast<const char*>(cryptSalt);
  // This type is compared whole because it carries no key hash; the other two are prefixes
  // followed by the hash to look up.
  if (cryptType.Equals(kCryptTypeAccountKey)) {
    operation->SetEncryption(keyManager->GetAccountKey(), salt, kCipherRC4);
  } else if (cryptType.StartsWith(kCryptTypeRC4)) {
    const CStr key = keyManager->GetKeyFromKeyHash(static_cast<const char*>(cryptType) + strlen(kCryptTypeRC4));
    operation->SetEncryption(key, salt, kCipherRC4);
  } else if (cryptType.StartsWith(kCryptTypeAES)) {
    const CStr key = keyManager->GetKeyFromKeyHash(static_cast<const char*>(cryptType) + strlen(kCryptTypeAES));
    operation->SetEncryption(key, salt, kCipherAES256CTR);
  }
}

void BuildCryptHeaders(bool encrypt, bool* inOutUpdate, CStr& outHeaders, ActiveOperation* operation,
                       const ExistingEncryption* existing, ResumeInfo* resume, KeyManager* keyManager,
                       const char* metadataPrefix) {
  const char* prefix = metadataPrefix != nullptr ? metadataPrefix : "";
  outHeaders = CStr();
  if (existing != nullptr) {
    if (CanContinueEncryption(encrypt, *existing, keyManager)) {
      if (encrypt) {
        // Type and salt are repeated unchanged, since the added bytes must continue the key stream
        // of those already stored.
        outHeaders.Format("%scrypt: %s\r\n%scrypt-salt: %s\r\n", prefix, existing->cryptType, prefix,
                          existing->cryptSalt != nullptr ? existing->cryptSalt : "");
        operation->SetEncryption(keyManager->GetDataKey(), existing->cryptSalt, kCipherAES256CTR);
      }
    } else {
      OV_DEBUG_PRINT(4, "Disabling update/resume due to encryption mismatch");
      // Bytes under a new salt cannot be joined to the old ones, so an update is switched off, or
      // a resume at offset 5000, say, goes back to 0.
      if (inOutUpdate != nullptr && *inOutUpdate) {
        *inOutUpdate = false;
      } else if (resume != nullptr && resume->resumeOffset > 0) {
        resume->resumeOffset = 0;
      }
    }
  }
  // Still empty here means there was no existing object or its encryption did not match; both get
  // a fresh salt. A plain upload leaves with empty headers and no SetEncryption call.
  if (outHeaders.IsEmpty() && encrypt) {
    const CStr dataKey = keyManager->GetDataKey();
    const CStr salt = NewSalt();
    outHeaders.Format("%scrypt: %s%s\r\n%scrypt-salt: %s\r\n", prefix, kCryptTypeAES,
                      static_cast<const char*>(keyManager->GetKeyHash(RandomUInt32(), dataKey, false)), prefix,
                      static_cast<const char*>(salt));
    operation->SetEncryption(dataKey, salt, kCipherAES256CTR);
  }
}
