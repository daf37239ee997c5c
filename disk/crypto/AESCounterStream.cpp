#include "disk/crypto/AESCounterStream.h"

#include <openssl/evp.h>

#include <climits>
#include <mutex>

#include "foundation/errors/OVException.h"

namespace {

// Fetched once: an implicit fetch on every Start would search the provider
// tables again for every object and every backup block.
const EVP_CIPHER* CounterModeCipher() {
  static const EVP_CIPHER* cipher = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr); });
  return cipher;
}

}  // namespace

AESCounterStream::AESCounterStream() : context(nullptr) {}

AESCounterStream::~AESCounterStream() {
  // EVP_CIPHER_CTX_free cleanses the key schedule.
  EVP_CIPHER_CTX_free(context);
}

void AESCounterStream::Start(const unsigned char key[kKeyLength], const unsigned char counter[kBlockLength]) {
  const EVP_CIPHER* cipher = CounterModeCipher();
  if (cipher == nullptr) OV_THROW(xFailed, "AES-256-CTR is not available from OpenSSL");
  if (context == nullptr) {
    context = EVP_CIPHER_CTX_new();
    if (context == nullptr) OV_THROW(xFailed, "Unable to create a cipher context");
  }
  // OpenSSL's counter mode increments the whole 16-byte block as one
  // big-endian number and keeps its place inside a block between updates:
  // exactly the stream the stored format needs.
  if (EVP_EncryptInit_ex2(context, cipher, key, counter, nullptr) != 1) {
    EVP_CIPHER_CTX_free(context);
    context = nullptr;
    OV_THROW(xFailed, "Unable to start AES-256-CTR");
  }
}

void AESCounterStream::Transform(void* data, int64 length) { Transform(data, data, length); }

void AESCounterStream::Transform(const void* in, void* out, int64 length) {
  OV_ASSERT(context != nullptr);
  const unsigned char* from = static_cast<const unsigned char*>(in);
  unsigned char* to = static_cast<unsigned char*>(out);
  // EVP counts in int: longer data goes in slices, which the stream joins
  // seamlessly.
  while (length > 0) {
    const int piece = length > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(length);
    int written = 0;
    if (EVP_EncryptUpdate(context, to, &written, from, piece) != 1 || written != piece) {
      OV_THROW(xFailed, "AES-256-CTR transform failed");
    }
    from += piece;
    to += piece;
    length -= piece;
  }
}
