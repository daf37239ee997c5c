// CProtectedData: protection of stored secrets so that only this
// installation can read them back, and the two settings functions that write
// and read the "PROTECTED:" values of the configuration.
//
// The secret is sealed with AES-256-GCM under a random key that is made once
// and kept in the file "protected-data.key" (mode 0600) of the common
// application-data folder (port::CommonAppDataDirectory, mode 0700). The
// caller's optional entropy bytes are authenticated with the sealed bytes, so
// a blob opens only with the same key and the same entropy; any change to a
// blob makes it fail to open. Blob layout: version byte 1, a 12-byte nonce,
// the sealed bytes (a 4-byte big-endian description length, the description
// in UTF-8, the data), and the 16-byte tag.
//
// A text protected on another computer, by another installation's data
// folder, with other entropy, or damaged, fails to unprotect.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

// A byte blob: count and data. count is 0 whenever data is null.
struct DATA_BLOB {
  uint32 cbData;
  unsigned char* pbData;
};

// One protect or unprotect at a time; an object is used by one thread.
class CProtectedData {
 public:
  // The three flags are kept as given. No user interface is ever shown here,
  // the key is the installation's for either localMachine value, and audit
  // has no counterpart: none of them changes the outcome.
  CProtectedData(int uiForbidden, int localMachine, int audit);
  // Releases nothing: call FreeResult first.
  virtual ~CProtectedData();
  CProtectedData(const CProtectedData&) = delete;
  CProtectedData& operator=(const CProtectedData&) = delete;

  // The bytes to protect or unprotect; not copied, so they must live until
  // the operation has run.
  void SetData(const void* data, int length);

  // Seals the input with the description (UTF-8; null or "" stores none) and
  // the entropy (entropyLength 0: none). Returns the result blob, which this
  // object owns until FreeResult; an empty blob on failure, with errno set (a
  // key file that cannot be read or made keeps the error of that).
  DATA_BLOB Protect(const char* description, const void* entropy, int entropyLength);

  // Opens the input blob with the entropy it was sealed with. When
  // description is not null and the blob carries a non-empty description,
  // *description receives it in a new array that the caller deletes with
  // delete[]. Returns the data as the result blob (owned as above); an empty
  // blob with errno EBADMSG for a blob that is damaged or sealed under another
  // key or entropy.
  DATA_BLOB Unprotect(char** description, const void* entropy, int entropyLength);

  // Wipes and releases the result; nothing when it is empty.
  void FreeResult();

 private:
  void SetResult(const unsigned char* data, size_t length);

  DATA_BLOB result;
  int uiForbidden;
  int localMachine;
  int audit;
  const void* input;
  int inputLength;
};

// The settings text of value: the protected blob (description and the
// settings' own 8 entropy bytes) in standard base64. "" for a null or empty
// value. allowUserInteraction has no effect. A failure throws OVException 41
// "xSettingsEncryptionFailed" "DP Protect Failed: %d" with the errno value.
// Any thread.
CStr EncryptSettingsData(const char* description, const char* value, int allowUserInteraction);

// The value of a settings text, every byte of it (0 bytes included). "" for
// a null or empty text; name is not used. A text that does not open throws
// OVException 40 "xSettingsDecryptionFailed" "DP Unprotect Failed: %d" with
// the errno value. Any thread.
CStr DecryptSettingsData(const char* name, const char* text);
