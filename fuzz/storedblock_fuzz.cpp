// A stored block as a chunk delivers it, decoded the way a restore reads it:
// flags byte, salt source and AES-256 counter mode when encrypted, zlib
// stream when compressed, then the digest check.
//
// Input: selector byte (bit 0: the online disk has the data key "fuzz data
// key", else none; bit 1: the first 16 bytes after the selector are the
// digest to check, else no check), then the stored block. Checked beyond
// the sanitizers: only the documented failures are thrown (161 for a damaged
// block, 89 for the two header assertions, 1 when OpenSSL refuses); a
// decoded block is never longer than the largest block; with a digest, the
// bytes handed back have that digest; a plain block (flags 0) comes back
// byte for byte; and what is decoded (when not empty: no block is), stored
// again with either compression choice and the same key, decodes to the
// same bytes.
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "backup/block/StoredBlockCoder.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 4);
  const CStr key((selector & 1) != 0 ? "fuzz data key" : "");
  const unsigned char* digest = nullptr;
  if ((selector & 2) != 0) {
    if (size < 16) return 0;
    digest = data;
    data += 16;
    size -= 16;
  }
  if (size > 4 * 1048576) return 0;
  static StoredBlockCoder coder(StoredBlockCoder::kCompressByTrial);
  CStr plain;
  try {
    coder.Decode(data, static_cast<int32>(size), key, digest, plain);
  } catch (OVException& e) {
    const int code = e.GetCode();
    FUZZ_CHECK(code == xInvalidBlockData || code == xAssertFailed || code == xFailed, "Decode failed with %d", code);
    if (code == xAssertFailed) {
      const CStr& details = e.GetErrorDetails();
      FUZZ_CHECK(details.Equals("encryptionKey.Len() > 0") || details.Equals("rOneBlock.Len() > AES_BLOCK_SIZE+1"),
                 "unexpected assertion %s", static_cast<const char*>(details));
    }
    fuzz::Note("refused: %s", static_cast<const char*>(e.GetErrorDetails()));
    return 0;
  }
  FUZZ_CHECK(plain.Len() <= StoredBlockCoder::kCompressionBufferSize, "decoded %d bytes", plain.Len());
  if (digest != nullptr) {
    unsigned char actual[16];
    EVP_Digest(static_cast<const char*>(plain), static_cast<size_t>(plain.Len()), actual, nullptr, EVP_md5(),
               nullptr);
    FUZZ_CHECK(std::memcmp(actual, digest, 16) == 0, "handed back bytes of another digest");
  }
  if (size > 0 && data[0] == 0) {
    FUZZ_CHECK(plain.Len() == static_cast<int>(size) - 1 && std::memcmp(plain, data + 1, size - 1) == 0,
               "a plain block did not come back byte for byte");
  }
  if (plain.Len() > 0 && plain.Len() <= StoredBlockCoder::kMaxPlainLength) {
    static StoredBlockCoder always(StoredBlockCoder::kCompressAlways);
    for (StoredBlockCoder* writer : {&always, &coder}) {
      CStr stored;
      writer->Encode(static_cast<const char*>(plain), plain.Len(), key, stored);
      CStr again;
      coder.Decode(static_cast<const char*>(stored), stored.Len(), key, nullptr, again);
      FUZZ_CHECK(again.EqualsCStr(plain), "a block stored again decoded differently");
    }
  }
  return 0;
}
