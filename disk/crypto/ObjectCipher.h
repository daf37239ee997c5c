// ObjectCipher: the cipher of one object transfer, as the transfer's
// ActiveOperation carries it.
//
// Mode 2 (AES-256 in counter mode) is what every upload writes; mode 1 (RC4)
// is read for objects of older clients; mode 0 leaves the bytes as they are.
// Key and counter follow from the key text and the object's salt
// (ObjectKeyDerivation.h). The stream continues across calls, so blocks of
// any size can be fed one after another, in place.
//
// RC4 comes from OpenSSL's legacy provider (GetLegacyRC4Cipher); no copy of
// RC4 is kept here.
//
// Thread rule: one cipher belongs to one transfer on one thread.
// Failures: SetEncryption throws OVException 87 "xNotSupported" for RC4 when
// the legacy provider cannot be loaded and 1 "xFailed" when OpenSSL refuses;
// Transform throws 1 "xFailed" when OpenSSL refuses.
#pragma once

#include "disk/crypto/AESCounterStream.h"
#include "foundation/TamberTypes.h"

class ObjectCipher {
 public:
  enum Mode { kModeNone = 0, kModeRC4 = 1, kModeAES256CTR = 2 };

  // Mode 0.
  ObjectCipher();
  // Frees the RC4 context and the AES key schedule.
  ~ObjectCipher();
  ObjectCipher(const ObjectCipher&) = delete;
  ObjectCipher& operator=(const ObjectCipher&) = delete;

  // Sets the cipher up from key and salt (null salt counts as ""); does
  // nothing when key is null or mode is 0. A cipher set up again starts
  // afresh. forDecryption matters only to RC4's context (the transform is
  // the same either way).
  void SetEncryption(const char* key, const char* salt, int mode, bool forDecryption);
  // Encrypts or decrypts length bytes in place; nothing in mode 0.
  void Transform(void* data, int length);
  // The same from in to out (the same buffer, or buffers apart); in mode 0
  // the bytes are copied.
  void Transform(const void* in, void* out, int length);

  int GetMode() const { return mode; }

 private:
  void FreeRC4();

  int mode;
  AESCounterStream aes;
  EVP_CIPHER_CTX* rc4;
};
