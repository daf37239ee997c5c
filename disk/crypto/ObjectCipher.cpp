/*
 * Sets up one of two stream transforms from a key text and a salt, then runs data through it in
 * calls of any length. SetEncryption derives the key from both texts joined, and AES takes its
 * starting counter from the salt alone; Transform picks its branch by the mode that was set. Both
 * ciphers carry their position from call to call, so the bytes must arrive in stream order.
 */
#include "disk/crypto/ObjectCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "disk/crypto/ObjectKeyDerivation.h"
#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"

ObjectCipher::ObjectCipher() : mode(kModeNone), rc4(nullptr) {}

ObjectCipher::~ObjectCipher() { FreeRC4(); }

void ObjectCipher::FreeRC4() {
  EVP_CIPHER_CTX_free(rc4);
  rc4 = nullptr;
}

void ObjectCipher::SetEncryption(const char* key, const char* salt, int newMode, bool forDecryption) {
  if (key == nullptr || newMode == kModeNone) return;
  const CStr material = BuildObjectKeyMaterial(key, salt);
  FreeRC4();
  // Stays 0 until the set-up is complete: a throw below then leaves rc4 null and the mode at 0, so
  // Transform cannot reach a missing RC4 context.
  mode = kModeNone;
  if (newMode == kModeRC4) {
    const EVP_CIPHER* cipher = GetLegacyRC4Cipher();
    if (cipher == nullptr) {
      OV_THROW(xNotSupported, "RC4 objects cannot be read: OpenSSL's legacy provider could not be loaded");
    }
    unsigned char rc4Key[16];
    DeriveRC4Key(material, material.Len(), rc4Key);
    rc4 = EVP_CIPHER_CTX_new();
    const bool ok = rc4 != nullptr && EVP_CipherInit_ex2(rc4, cipher, rc4Key, nullptr, forDecryption ? 0 : 1,
                                                         nullptr) == 1;
    OPENSSL_cleanse(rc4Key, sizeof rc4Key);
    if (!ok) {
      FreeRC4();
      OV_THROW(xFailed, "Unable to start RC4");
    }
  } else if (newMode == kModeAES256CTR) {
    unsigned char aesKey[AESCounterStream::kKeyLength];
    unsigned char counter[AESCounterStream::kBlockLength];
    DeriveAES256Key(material, material.Len(), aesKey);
    DeriveCounterBlock(salt, counter);
    try {
      aes.Start(aesKey, counter);
    } catch (OVException& e) {
      OPENSSL_cleanse(aesKey, sizeof aesKey);
      OV_RETHROW(e);
    }
    OPENSSL_cleanse(aesKey, sizeof aesKey);
  } else {
    OV_THROW_FORMAT(xNotSupported, "Unknown cipher mode %d", newMode);
  }
  mode = newMode;
}

void ObjectCipher::Transform(void* data, int length) { Transform(data, data, length); }

void ObjectCipher::Transform(const void* in, void* out, int length) {
  if (length <= 0) return;
  if (mode == kModeAES256CTR) {
    aes.Transform(in, out, length);
  } else if (mode == kModeRC4) {
    int written = 0;
    // RC4 has no blocks to fill up, so a call gives back as many bytes as it took; any other count
    // is an error.
    if (EVP_CipherUpdate(rc4, static_cast<unsigned char*>(out), &written, static_cast<const unsigned char*>(in),
                         length) != 1 ||
        written != length) {
      OV_THROW(xFailed, "RC4 transform failed");
    }
  } else if (in != out) {
    std::memmove(out, in, static_cast<size_t>(length));
  }
}
