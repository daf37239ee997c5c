#include "disk/crypto/ObjectKeyDerivation.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

constexpr int kMaxKeyBytes = 1023;
constexpr int kMaxMaterialBytes = 1024;

// EVP_BytesToKey only asks the cipher for its key and IV lengths; the
// cipher itself is never run, so RC4's description serves even where the
// legacy provider that implements it is not loaded.
void BytesToKeyMD5(const EVP_CIPHER* cipher, const void* data, int length, unsigned char* out) {
  EVP_BytesToKey(cipher, EVP_md5(), nullptr, static_cast<const unsigned char*>(data), length, 1, out, nullptr);
}

}  // namespace

CStr BuildObjectKeyMaterial(const char* key, const char* salt) {
  CStr material;
  if (key != nullptr) {
    const size_t keyLength = strnlen(key, kMaxKeyBytes);
    material.AppendBytes(key, static_cast<int>(keyLength));
  }
  if (salt != nullptr) {
    for (const char* p = salt; *p != 0 && material.Len() < kMaxMaterialBytes; ++p) {
      const char c = *p;
      material.AppendChar(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return material;
}

void DeriveAES256Key(const void* data, int length, unsigned char out[32]) {
  BytesToKeyMD5(EVP_aes_256_ecb(), data, length, out);
}

void DeriveRC4Key(const void* data, int length, unsigned char out[16]) { BytesToKeyMD5(EVP_rc4(), data, length, out); }

void DeriveCounterBlock(const char* salt, unsigned char out[16]) {
  const char* text = salt != nullptr ? salt : "";
  EVP_Digest(text, strlen(text), out, nullptr, EVP_md5(), nullptr);
}
