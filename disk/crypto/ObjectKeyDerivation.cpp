#include "disk/crypto/ObjectKeyDerivation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxKeyBytes = 1023;
constexpr int kMaxMaterialBytes = 1024;

// Fetched once: OpenSSL 3 looks EVP_md5() up in its provider tables (under
// a lock) at every digest started with it, and a restore starts several for
// each block it decodes, on many threads at once.
const EVP_MD* FetchedMD5() {
  static const EVP_MD* md5 = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { md5 = EVP_MD_fetch(nullptr, "MD5", nullptr); });
  return md5 != nullptr ? md5 : EVP_md5();
}

// EVP_BytesToKey only asks the cipher for its key and IV lengths; the
// cipher itself is never run, so RC4's description serves even where the
// legacy provider that implements it is not loaded.
void BytesToKeyMD5(const EVP_CIPHER* cipher, const void* data, int length, unsigned char* out) {
  EVP_BytesToKey(cipher, FetchedMD5(), nullptr, static_cast<const unsigned char*>(data), length, 1, out, nullptr);
}

}  // namespace

CStr BuildObjectKeyMaterial(const char* key, const char* salt) {
  // Put together on the stack and handed to the string once: a backup block
  // derives its key this way, and a string grown a character at a time takes
  // the string manager's process-wide lock for each one, which the decode
  // threads of a restore queued on.
  char text[kMaxMaterialBytes];
  int length = 0;
  if (key != nullptr) {
    length = static_cast<int>(strnlen(key, kMaxKeyBytes));
    std::memcpy(text, key, static_cast<size_t>(length));
  }
  if (salt != nullptr) {
    for (const char* p = salt; *p != 0 && length < kMaxMaterialBytes; ++p) {
      const char c = *p;
      text[length++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  CStr material;
  material.AppendBytes(text, length);
  OPENSSL_cleanse(text, sizeof text);
  return material;
}

void DeriveAES256Key(const void* data, int length, unsigned char out[32]) {
  BytesToKeyMD5(EVP_aes_256_ecb(), data, length, out);
}

void DeriveRC4Key(const void* data, int length, unsigned char out[16]) { BytesToKeyMD5(EVP_rc4(), data, length, out); }

void DeriveCounterBlock(const char* salt, unsigned char out[16]) {
  const char* text = salt != nullptr ? salt : "";
  EVP_Digest(text, strlen(text), out, nullptr, FetchedMD5(), nullptr);
}

bool DigestMD5(const void* data, size_t length, unsigned char out[16]) {
  return EVP_Digest(data, length, out, nullptr, FetchedMD5(), nullptr) == 1;
}
