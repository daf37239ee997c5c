#include "backup/block/StoredBlockCoder.h"

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "disk/crypto/ObjectKeyDerivation.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"

namespace {

// zlib's default level, as every stored block has been written.
constexpr int kCompressionLevel = 6;
constexpr int kAESBlockSize = 16;

void MD5Of(const void* data, size_t length, unsigned char out[16]) {
  if (!DigestMD5(data, length, out)) OV_THROW(xFailed, "MD5 digest failed");
}

}  // namespace

StoredBlockCoder::StoredBlockCoder(CompressionChoice choice)
    : choice(choice),
      compressor(libdeflate_alloc_compressor(kCompressionLevel)),
      decompressor(libdeflate_alloc_decompressor()),
      inflater(new z_stream()),
      compressionBuffer(static_cast<unsigned char*>(std::malloc(kCompressionBufferSize))) {
  const int zlib_result = inflateInit(inflater);
  if (compressor == nullptr || decompressor == nullptr || compressionBuffer == nullptr || zlib_result != Z_OK) {
    if (zlib_result == Z_OK) inflateEnd(inflater);
    delete inflater;
    libdeflate_free_compressor(compressor);
    libdeflate_free_decompressor(decompressor);
    std::free(compressionBuffer);
    OV_ASSERT(zlib_result == Z_OK);
    OV_THROW(xFailed, "Out of memory for the block compressor");
  }
}

StoredBlockCoder::~StoredBlockCoder() {
  inflateEnd(inflater);
  delete inflater;
  libdeflate_free_compressor(compressor);
  libdeflate_free_decompressor(decompressor);
  std::free(compressionBuffer);
}

bool StoredBlockCoder::IsWorthCompressing(const unsigned char* plain, int32 length) {
  if (length <= kTrialMinLength) return true;
  // Start, middle and end: a block that only partly holds compressible data
  // (an archive's directory, a file header) still gets compressed.
  const int32 offsets[3] = {0, length / 2 - kTrialSampleLength / 2, length - kTrialSampleLength};
  uint32 counts[256] = {};
  for (int32 offset : offsets) {
    const unsigned char* sample = plain + offset;
    for (int32 i = 0; i < kTrialSampleLength; ++i) ++counts[sample[i]];
  }
  // Order-0 entropy in bits per byte: what Huffman coding alone comes to.
  const double n = 3.0 * kTrialSampleLength;
  double sum = 0;
  for (uint32 c : counts) {
    if (c != 0) sum += c * std::log2(static_cast<double>(c));
  }
  const double bitsPerByte = std::log2(n) - sum / n;
  if (bitsPerByte < 8.0 * (100 - kTrialMinSavingPercent) / 100) return true;
  // High entropy, but repeated strings (copies of random data) would still
  // be found by the match finder. Every 8-byte string of the samples goes
  // into a table; every fourth position looks its string up first, which
  // any repeat of 11 bytes or more meets at least once.
  static_assert(kTrialRepeatSlots == 1 << 10, "the hash below keeps 10 bits");
  std::memset(repeatTable, 0, sizeof repeatTable);
  int32 lookups = 0;
  int32 repeats = 0;
  for (int32 offset : offsets) {
    const unsigned char* sample = plain + offset;
    for (int32 i = 0; i + 8 <= kTrialSampleLength; ++i) {
      uint64 word;
      std::memcpy(&word, sample + i, 8);
      uint64& slot = repeatTable[(word * 0x9E3779B97F4A7C15ull) >> (64 - 10)];
      if ((i & 3) == 0) {
        repeats += slot == word;
        ++lookups;
      }
      slot = word;
    }
  }
  return repeats * 100 >= lookups * kTrialMinSavingPercent;
}

void StoredBlockCoder::StartCipher(const CStr& dataKey, const unsigned char* saltSource) {
  unsigned char digest[16];
  MD5Of(saltSource, kSaltSourceLength, digest);
  // The salt's text on the stack: every block of a restore starts a cipher,
  // and a string for it would take the string manager's process-wide lock
  // twice, which the decode threads queued on.
  char salt[2 * sizeof digest + 1];
  HexEncodeInto(digest, sizeof digest, salt);
  cipher.SetEncryption(dataKey, salt, ObjectCipher::kModeAES256CTR, false);
}

int32 StoredBlockCoder::Encode(const void* plainData, int32 length, const CStr& dataKey, CStr& out) {
  // An empty block is never cut, and encrypted it would be 17 bytes, which
  // every reader refuses as too short to hold a payload.
  OV_ASSERT(length > 0 && length <= kMaxPlainLength);
  const unsigned char* plain = static_cast<const unsigned char*>(plainData);
  unsigned char flags = 0;
  const unsigned char* payload = plain;
  int32 payloadLength = length;
  if (choice == kCompressAlways || IsWorthCompressing(plain, length)) {
    const size_t n = libdeflate_zlib_compress(compressor, plain, static_cast<size_t>(length), compressionBuffer,
                                              kCompressionBufferSize);
    if (n == 0) OV_THROW(xFailed, "Block compression failed");
    if (n < static_cast<size_t>(length)) {
      OV_DEBUG_PRINT(5, "Compressed block with %d bytes to %d bytes", length, static_cast<int>(n));
      flags |= kFlagCompressed;
      payload = compressionBuffer;
      payloadLength = static_cast<int32>(n);
    }
  }
  const int32 start = out.Len();
  unsigned char saltSource[kSaltSourceLength];
  const bool encrypt = dataKey.NotEmpty();
  if (encrypt) {
    if (RAND_bytes(saltSource, kSaltSourceLength) != 1) OV_THROW(xFailed, "No random bytes for a block salt");
    StartCipher(dataKey, saltSource);
    flags |= kFlagEncrypted;
  }
  out.AppendChar(static_cast<char>(flags));
  if (encrypt) out.AppendBytes(saltSource, kSaltSourceLength);
  if (encrypt) {
    // Encrypted straight into place: one pass over the payload, not a copy
    // and then a pass.
    const int32 payloadAt = out.Len();
    const int32 total = payloadAt + payloadLength;
    char* text = out.GetBuffer(total);
    cipher.Transform(payload, text + payloadAt, payloadLength);
    out.ReleaseBuffer(total);
  } else {
    out.AppendBytes(payload, payloadLength);
  }
  return out.Len() - start;
}

int32 StoredBlockCoder::Inflate(const char* payload, int32 payloadLength) {
  // libdeflate inflates about twice as fast as zlib. Bytes after the end of
  // the stream are ignored, as zlib ignores them; zlib stays the reader of
  // any stream libdeflate refuses, and its verdict and message stand.
  size_t consumed = 0;
  size_t produced = 0;
  if (libdeflate_zlib_decompress_ex(decompressor, payload, static_cast<size_t>(payloadLength), compressionBuffer,
                                    kCompressionBufferSize, &consumed, &produced) == LIBDEFLATE_SUCCESS) {
    return static_cast<int32>(produced);
  }
  int zlib_result = inflateReset(inflater);
  OV_ASSERT(zlib_result == Z_OK);
  inflater->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload));
  inflater->avail_in = static_cast<uInt>(payloadLength);
  inflater->next_out = compressionBuffer;
  inflater->avail_out = kCompressionBufferSize;
  zlib_result = inflate(inflater, Z_FINISH);
  if (zlib_result != Z_STREAM_END) {
    const CStr head = HexEncode(payload, std::min(payloadLength, 4));
    OV_THROW_FORMAT(xInvalidBlockData, "Unable to decompress block starting with 0x%s and length %d (%d)",
                    static_cast<const char*>(head), payloadLength, zlib_result);
  }
  return static_cast<int32>(inflater->total_out);
}

int32 StoredBlockCoder::InflateInto(const char* payload, int32 payloadLength, CStr& plain, int32 expectedLength) {
  // A stream inflates to more than its own length (a block is stored
  // compressed only when that is shorter), so with no more room than that
  // the straight path cannot hold it. Never more than kCompressionBufferSize:
  // a stream longer than that is damaged whatever room there is.
  const int32 room = std::min(std::max(expectedLength, plain.GetData()->capacity), kCompressionBufferSize);
  if (room > payloadLength) {
    char* out = plain.GetBuffer(room);
    size_t consumed = 0;
    size_t produced = 0;
    // Deterministic: what inflates within this room inflates to the same
    // bytes in the full buffer, so only a stream that does not fit (or that
    // libdeflate refuses) takes the full path below.
    if (libdeflate_zlib_decompress_ex(decompressor, payload, static_cast<size_t>(payloadLength), out,
                                      static_cast<size_t>(room), &consumed, &produced) == LIBDEFLATE_SUCCESS)
      return static_cast<int32>(produced);
  }
  const int32 length = Inflate(payload, payloadLength);
  if (length > 0) std::memcpy(plain.GetBuffer(length), compressionBuffer, static_cast<size_t>(length));
  return length;
}

void StoredBlockCoder::Decode(const void* storedData, int32 storedLength, const CStr& dataKey,
                              const unsigned char* digest, CStr& plain, int32 expectedLength) {
  const unsigned char* stored = static_cast<const unsigned char*>(storedData);
  // Whatever the verdict, plain no longer holds an earlier block. A buffer
  // another string shares is not written over; one of plain's own is kept,
  // with its room.
  if (plain.GetData()->refCount.load(std::memory_order_acquire) == 1)
    plain.Empty();
  else
    plain.SetToSharedEmpty();
  if (storedLength < 1) OV_THROW_FORMAT(xInvalidBlockData, "Stored block of %d bytes holds no header", storedLength);
  const unsigned char flags = stored[0];
  int32 headerLength = 1;
  if (flags & kFlagEncrypted) {
    if (dataKey.IsEmpty()) OV_THROW(xAssertFailed, "encryptionKey.Len() > 0");
    if (storedLength <= kAESBlockSize + 1) OV_THROW(xAssertFailed, "rOneBlock.Len() > AES_BLOCK_SIZE+1");
    headerLength = 1 + kSaltSourceLength;
  }
  const int32 payloadLength = storedLength - headerLength;
  const char* payload = reinterpret_cast<const char*>(stored + headerLength);
  // The bytes are decoded straight into plain's buffer (kept when it is
  // large enough), and its length is set only once they match the digest:
  // a restore writes each block from there, so a copy of every block
  // through the coder's buffers cost it a fifth of its time.
  int32 length = payloadLength;
  try {
    if (flags & kFlagCompressed) {
      if (flags & kFlagEncrypted) {
        if (decryptBuffer.size() < static_cast<size_t>(payloadLength)) decryptBuffer.resize(payloadLength);
        StartCipher(dataKey, stored + 1);
        cipher.Transform(payload, decryptBuffer.data(), payloadLength);
        payload = decryptBuffer.data();
      }
      length = InflateInto(payload, payloadLength, plain, expectedLength);
    } else if (length > 0) {
      // Made as large as expected, so that the buffer serves a later block
      // of about the same size.
      char* out = plain.GetBuffer(std::max(length, std::min(expectedLength, kCompressionBufferSize)));
      if (flags & kFlagEncrypted) {
        StartCipher(dataKey, stored + 1);
        cipher.Transform(payload, out, length);
      } else {
        std::memcpy(out, payload, static_cast<size_t>(length));
      }
    }
    if (digest != nullptr) {
      unsigned char actual[16];
      MD5Of(static_cast<const char*>(plain), static_cast<size_t>(length), actual);
      if (CRYPTO_memcmp(actual, digest, 16) != 0) {
        OV_THROW_FORMAT(xInvalidBlockData, "Block data does not match its digest %s (found %s)",
                        static_cast<const char*>(HexEncode(digest, 16)),
                        static_cast<const char*>(HexEncode(actual, 16)));
      }
    }
  } catch (...) {
    // Nothing unchecked is handed on: the bytes written so far are left
    // behind the length of an empty string.
    plain.ReleaseBuffer(0);
    throw;
  }
  if (length == 0) {
    plain.Empty();
    return;
  }
  plain.ReleaseBuffer(length);
}
