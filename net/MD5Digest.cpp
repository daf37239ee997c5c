/*
 * Computes an MD5 digest piece by piece through OpenSSL's EVP calls. Update opens the digest when
 * none is running, Final closes it but leaves the context allocated for the next round, and Reset
 * frees it; the hex and file variants are built on these two steps.
 */
#include "net/MD5Digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/port/TamberPort.h"

MD5Digest::MD5Digest() : context(nullptr), started(false), byteCount(0) {}

MD5Digest::~MD5Digest() { Reset(); }

void MD5Digest::Reset() {
  if (context != nullptr) {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
  started = false;
  byteCount = 0;
}

void MD5Digest::Update(const void* data, int64 length) {
  if (!started) {
    if (context == nullptr) context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1)
      OV_THROW(xFailed, "MD5 digest could not be started");
    started = true;
  }
  // A length of zero or less still starts the digest but adds nothing, which is what Final relies
  // on for empty input.
  if (length > 0 && EVP_DigestUpdate(context, data, static_cast<size_t>(length)) != 1)
    OV_THROW(xFailed, "MD5 digest update failed");
  if (length > 0) byteCount += length;
}

void MD5Digest::Final(unsigned char* out16) {
  if (!started) Update(nullptr, 0);  // the digest of empty input
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  started = false;
  if (out16 != nullptr) {
    for (int i = 0; i < 16; ++i) out16[i] = digest[i];
  }
}

void MD5Digest::FinalHex(CStr& out) {
  unsigned char digest[16];
  Final(digest);
  out = HexEncode(digest, 16);
}

bool MD5Digest::UpdateFromFile(const char* path) {
  FILE* file = FOpenUTF8(path, "rb");
  if (file == nullptr) return false;
  static constexpr int kBlockSize = 65536;
  std::vector<char> block(kBlockSize);
  size_t got;
  try {
    // A 70000-byte file arrives as blocks of 65536 and 4464 bytes. They join whatever was added
    // before, and the caller still has to call Final.
    while ((got = fread(block.data(), 1, kBlockSize, file)) > 0)
      Update(block.data(), static_cast<int64>(got));
  } catch (...) {
    fclose(file);
    throw;
  }
  fclose(file);
  return true;
}
