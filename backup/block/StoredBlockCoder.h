// StoredBlockCoder: turns the plain bytes of a block into a stored block and
// back.
//
// A stored block is, in this order: one flags byte (bit 0: the payload is a
// zlib stream; bit 1: the payload is encrypted; the other bits 0), the 16
// random bytes R only when bit 1 is set, then the payload. Chunks are plain
// concatenations of stored blocks; offsets, stored lengths and the MD5 of the
// plain bytes live only in the vault database. Other installations read and
// write the same blocks, so the layout binds byte for byte.
//
// Compression: one RFC 1950 zlib stream (written by libdeflate at level 6,
// inflated by libdeflate, with zlib for any stream libdeflate refuses), used only when strictly shorter than the plain bytes.
// Already-compressed data (media, archives) does not shrink, and deflating
// it costs far more than cutting and digesting it. With kCompressByTrial a
// block above kTrialMinLength is first sampled (start, middle and end) and
// deflated only when the samples promise a saving of at least
// kTrialMinSavingPercent: either their byte entropy says Huffman coding
// alone would save that much, or that share of their positions repeats an
// 8-byte string met before (what the match finder would find). Otherwise
// the block is stored plain, as the format allows.

// Encryption (only with a data key): H = lower-case hex of MD5(R); the
// per-object AES-256 counter mode of the online disk with H as the object's
// salt (key material: the data key and H, EVP_BytesToKey with MD5; first
// counter block MD5(H)).
//
// Thread rule: one coder is used by one thread at a time; make one per
// worker. It holds about 2 MB of buffers and a compressor, allocated once.
#pragma once

#include <vector>

#include "disk/crypto/ObjectCipher.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;
typedef struct z_stream_s z_stream;

class StoredBlockCoder {
 public:
  static constexpr unsigned char kFlagCompressed = 0x01;
  static constexpr unsigned char kFlagEncrypted = 0x02;
  static constexpr int32 kSaltSourceLength = 16;
  // No block is longer: the boundary function's buffer.
  static constexpr int32 kMaxPlainLength = 1500000;
  // zlib's deflateBound for kMaxPlainLength bytes of an unknown stream; it
  // also receives the inflated bytes of a block.
  static constexpr int32 kCompressionBufferSize = 1710949;

  // Blocks up to this length are compressed without a trial: the trial
  // would cost a good part of compressing them.
  static constexpr int32 kTrialMinLength = 16 * 1024;
  static constexpr int32 kTrialSampleLength = 4 * 1024;
  static constexpr int32 kTrialMinSavingPercent = 3;
  // Slots of the trial's table of 8-byte strings.
  static constexpr int kTrialRepeatSlots = 1024;

  enum CompressionChoice {
    kCompressAlways = 0,   // deflate every block, keep the result when shorter
    kCompressByTrial = 1,  // deflate only blocks whose samples shrink
  };

  explicit StoredBlockCoder(CompressionChoice choice = kCompressByTrial);
  ~StoredBlockCoder();
  StoredBlockCoder(const StoredBlockCoder&) = delete;
  StoredBlockCoder& operator=(const StoredBlockCoder&) = delete;

  // Appends the stored block of plain[0, length) to out and returns its
  // stored length (header and payload). An empty dataKey stores the block
  // unencrypted. Throws 89 xAssertFailed when length is outside
  // 1..kMaxPlainLength, 1 xFailed when OpenSSL or the compressor refuses.
  int32 Encode(const void* plain, int32 length, const CStr& dataKey, CStr& out);

  // Replaces plain by the plain bytes of the stored block and, when digest
  // is given, checks them against it: a damaged block or a wrong key is an
  // error, never garbage handed on.
  // Throws 161 xInvalidBlockData for a block that is empty, does not inflate
  // to the end of its stream within kCompressionBufferSize ("Unable to
  // decompress block starting with 0x%s and length %d (%d)"), or whose bytes
  // do not match the digest; 89 xAssertFailed "encryptionKey.Len() > 0"
  // (encrypted block, no data key) and "rOneBlock.Len() > AES_BLOCK_SIZE+1"
  // (encrypted block too short); 1 xFailed when OpenSSL refuses.
  // The bytes are decoded straight into plain's own buffer, which is kept
  // when large enough (a caller that decodes many blocks hands the same
  // strings back); expectedLength, when known, is the room the bytes are
  // first given, so that the buffer serves later blocks of about that size
  // too (a compressed block that needs more still decodes, at the cost of
  // a second inflation and a copy). plain must not hold the stored bytes;
  // after a failure it is empty.
  void Decode(const void* stored, int32 storedLength, const CStr& dataKey, const unsigned char* digest,
              CStr& plain, int32 expectedLength = 0);

  // Whether kCompressByTrial would deflate these bytes.
  bool IsWorthCompressing(const unsigned char* plain, int32 length);

  CompressionChoice GetCompressionChoice() const { return choice; }

 private:
  // Sets the cipher up for the salt source R.
  void StartCipher(const CStr& dataKey, const unsigned char* saltSource);
  // Inflates the zlib stream payload into compressionBuffer; returns the
  // plain length. Throws 161 when no reader gets to the stream's end.
  int32 Inflate(const char* payload, int32 payloadLength);
  // Inflates the payload into plain's buffer (its length not yet set) and
  // returns the plain length: straight into it when the room there (at
  // least expectedLength) holds the result, else through Inflate.
  int32 InflateInto(const char* payload, int32 payloadLength, CStr& plain, int32 expectedLength);

  CompressionChoice choice;
  libdeflate_compressor* compressor;
  libdeflate_decompressor* decompressor;
  z_stream* inflater;
  unsigned char* compressionBuffer;  // kCompressionBufferSize bytes
  // The payload of an encrypted block, decrypted; kept for the coder's life
  // so that a restore does not allocate (under the string allocator's
  // process-wide lock) for every block it decodes.
  std::vector<char> decryptBuffer;
  uint64 repeatTable[kTrialRepeatSlots];
  ObjectCipher cipher;
};
