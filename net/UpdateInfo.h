// UpdateInfo and UpdateFileInfo: the state of one delta upload through the
// helper server.
//
// StartUpdate fills an UpdateInfo with the block signatures of the stored
// object (fixed-size blocks, a rolling weak checksum and a truncated seeded
// MD5 per block, indexed by weak checksum); UpdateFile streams the new file
// as records of literal bytes and runs of old blocks, which the helper
// server applies to the stored object. The scheme is rsync's.
//
// Thread rule: one UpdateInfo serves one upload on one thread; an
// UpdateFileInfo belongs to one UpdateFile call.
//
// Failures: the parsing and index operations answer false for an unusable
// answer and never throw; UpdateFileInfo throws what its read callback
// throws, and 7 "xInsufficientData" when the file ends early.
#pragma once

#include <memory>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "net/HTTPResult.h"
#include "net/MD5Digest.h"

class TamberServerRequest;
class TXMLDocument;

// ---- Checksums ---------------------------------------------------------------------
//
// Bytes enter both checksums as signed 8-bit values: the helper server
// computes its table that way, and a byte above 0x7F taken as unsigned would
// give a different checksum for the same block.

// The weak checksum of length bytes: s1 = sum of the bytes, s2 = sum of the
// running s1, both kept in 32 bits; the checksum is (s1 mod 65536) plus s2
// times 65536, in 32 bits.
uint32 WeakChecksum(const char* bytes, int length);
// Moves a window of length bytes one byte forward: out leaves, in enters.
uint32 RollWeakChecksum(uint32 checksum, int length, char out, char in);
// The same when no byte enters (the window shrinks at the end of the data).
uint32 RollWeakChecksum(uint32 checksum, int length, char out);
// MD5 over the four big-endian bytes of seed followed by the bytes; digest is
// the caller's reusable context. out16 receives the 16 bytes.
void StrongBlockHash(uint32 seed, const char* bytes, int length, MD5Digest& digest, unsigned char* out16);

class UpdateInfo {
 public:
  // Chains of blocks per weak checksum modulo this prime.
  static constexpr int kBucketCount = 1009;
  // One block of the stored object; its index is its place in the entries.
  struct BlockEntry {
    // The next block of the same bucket, in block order; null at the end.
    BlockEntry* next = nullptr;
  };

  UpdateInfo();
  ~UpdateInfo();
  UpdateInfo(const UpdateInfo&) = delete;
  UpdateInfo& operator=(const UpdateInfo&) = delete;

  // Reads a whole startupdate answer: the 4-byte big-endian length N of the
  // head, the "updateinfo" document up to byte N, the block table after it;
  // then builds the index. False (the object only partly filled) when the
  // answer is short or unusable.
  bool ReadStartUpdateAnswer(const CStr& answer);
  // Takes the numbers and texts from the children of the root "updateinfo";
  // false without that root, when file size, block size, block count or
  // hash size is missing or outside what a table can describe, or when the
  // table does not hold exactly block count entries. blockTable must be set
  // first.
  bool ParseUpdateInfo(const TXMLDocument& document);
  // Rewrites every weak checksum of the table in host order and links each
  // block at the end of its bucket. Call once, after ParseUpdateInfo.
  void BuildIndex();

  // The next block after `after` whose weak checksum is weak, or the first
  // such block of its bucket when after is null; null when there is none.
  const BlockEntry* FindBlock(uint32 weak, const BlockEntry* after) const;
  // Null for an index outside the table.
  const BlockEntry* GetBlock(int32 index) const;
  int32 BlockIndex(const BlockEntry* entry) const;
  // The block size, or for the last block what is left of the file.
  int32 BlockLength(const BlockEntry* entry) const;
  bool WeakEquals(const BlockEntry* entry, uint32 weak) const;
  // Whether the seeded MD5 of the bytes starts with the block's hash. Uses
  // the object's own digest context, so not const.
  bool StrongEquals(const BlockEntry* entry, const char* bytes, int length);

  // The table part of the startupdate answer: per block a 4-byte weak
  // checksum (big-endian as received, host order once indexed) and hashSize
  // bytes of strong hash.
  CStr blockTable;
  // Names the stored object's signatures in the updatefile description.
  CStr updateKey;
  // Size of the stored object.
  int64 fileSize = -1;
  int32 blockSize = -1;
  int32 blockCount = -1;
  int32 hashSize = -1;
  // Prefixed to every block before its strong hash, as 4 big-endian bytes.
  uint32 hashSeed = 0;
  // Handed back to the caller, which continues the object's encryption
  // headers with them.
  CStr cryptType;
  CStr cryptSalt;

 private:
  const unsigned char* TableEntry(int32 index) const;

  std::unique_ptr<BlockEntry[]> entries;
  BlockEntry* bucketHeads[kBucketCount];
  MD5Digest strongDigest;
};

// The stream of one UpdateFile: reads the new file through the caller's
// callback at most twice the block size ahead and turns it into records
// (type byte and 4-byte big-endian field): 2 the description, 0 literal
// bytes, 1 a run of old blocks (first and last index).
class UpdateFileInfo {
 public:
  // Record types of the updatefile body.
  enum RecordType { kLiteral = 0, kBlockRun = 1, kDescription = 2 };

  // Both buffers reserved at twice the block size; the file digest started.
  // request and updateInfo are not owned and outlive this object.
  UpdateFileInfo(TamberServerRequest* request, UpdateInfo* updateInfo, HTTPReadFn readFn, void* readData,
                 int64 fileSize);
  UpdateFileInfo(const UpdateFileInfo&) = delete;
  UpdateFileInfo& operator=(const UpdateFileInfo&) = delete;

  // Queues the description record; once, before any other record.
  void AppendDescription(const CStr& description);

  // Reads until incomingBuffer holds twice the block size or the file is
  // consumed; whether incomingBuffer holds bytes. Throws what readFn throws,
  // and 7 "xInsufficientData" when readFn fails, delivers nothing before the
  // announced size is read (a shorter body would store a cut object) or
  // claims more bytes than it was asked for.
  bool FillIncomingBuffer();
  // Turns buffered file bytes into records until at least a block's worth
  // is queued or the file is consumed. In streaming mode (firstFill false) a
  // run spanning more than 1 MiB is written out at once and outPaused set,
  // so the body keeps moving while a long unchanged stretch is matched.
  // Throws as FillIncomingBuffer.
  void GenerateDelta(bool firstFill, bool& outPaused);
  // The PUT's read callback (data: this object): copies queued records,
  // producing more as needed; delivers fewer than wanted after a pause and 0
  // at the end of the body.
  static bool OnUpdateFileData(char* buffer, int* outCount, int wanted, void* data);

  // Ends the digest of every file byte read; out16 gets its 16 bytes.
  void FinishFileDigest(unsigned char* out16) { fileDigest.Final(out16); }

  TamberServerRequest* request;
  UpdateInfo* updateInfo;
  // File bytes read and not yet turned into records.
  CStr incomingBuffer;
  // Records not yet handed to the HTTP client.
  CStr outgoingBuffer;
  // Digest of every file byte read, for the answer's ETag.
  MD5Digest fileDigest;
  // The pending run of old blocks; -1 when none.
  int32 runFirst = -1;
  int32 runLast = -1;
  HTTPReadFn readFn;
  void* readData;
  // Bytes of the file not yet read.
  int64 fileBytesLeft;

 private:
  void AppendRecordHead(char type, uint32 field);
  // Writes the pending run, if any, and clears it.
  void WritePendingRun();
  void WriteLiteral(const char* bytes, int length);
};
