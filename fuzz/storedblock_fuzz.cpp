// A stored block as a chunk delivers it, decoded the way a restore reads it:
// flags byte, salt source and AES-256 counter mode when encrypted, zlib
// stream when compressed, then the digest check; also a block cut out of a
// local chunk file by the chunk manager, and the block rows of a vault
// database that say where in a chunk a block lies.
//
// Input: selector byte (bit 0: the online disk has the data key "fuzz data
// key", else none; bit 1: the first 16 bytes after the selector are the
// digest to check, else no check; bits 2 and 3 the way in, below), then:
//   0  the stored block, decoded by the block coder;
//   1  offset and length (two little-endian 32-bit numbers, brought inside
//      the chunk), then the chunk's bytes, read through
//      ChunkManager::ReadBlockData from the chunk's local file;
//   2  the same with offset and length as they come (a damaged database
//      row may name any);
//   3  a block row's chunk offset and stored size (two little-endian 64-bit
//      numbers) read back through BackupDB::GetReassemblyInfoForFileID.
// Checked beyond the sanitizers: only the documented failures are thrown
// (161 for a damaged block, 89 for the two header assertions and a block
// outside its chunk, 1 when OpenSSL refuses, 103 for a block row no chunk
// can have); a decoded block is never longer than the largest block; with a
// digest, the bytes handed back have that digest; a plain block (flags 0)
// comes back byte for byte; decoded into a reused buffer with a guessed
// length it has the same verdict and bytes; what is decoded (when not empty: no block is),
// stored again with either compression choice and the same key, decodes to
// the same bytes; the chunk manager hands back for a block inside its chunk
// exactly what the coder makes of those bytes, and refuses a block outside
// it; a block row is read back with its own numbers or refused, never cut.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "backup/block/BackupDB.h"
#include "backup/block/BackupRecords.h"
#include "backup/block/ChunkManager.h"
#include "backup/block/StoredBlockCoder.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/ChunkFolderDisk.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

constexpr char kDataKey[] = "fuzz data key";

uint32 Little32(const uint8_t* p) {
  return static_cast<uint32>(p[0]) | static_cast<uint32>(p[1]) << 8 | static_cast<uint32>(p[2]) << 16 |
         static_cast<uint32>(p[3]) << 24;
}

int64 Little64(const uint8_t* p) {
  return static_cast<int64>(static_cast<uint64>(Little32(p)) | static_cast<uint64>(Little32(p + 4)) << 32);
}

// The failures a decode is documented to throw.
void CheckDecodeFailure(const OVException& e) {
  const int code = e.GetCode();
  FUZZ_CHECK(code == xInvalidBlockData || code == xAssertFailed || code == xFailed, "Decode failed with %d", code);
  if (code == xAssertFailed) {
    const CStr& details = e.GetErrorDetails();
    FUZZ_CHECK(details.Equals("encryptionKey.Len() > 0") || details.Equals("rOneBlock.Len() > AES_BLOCK_SIZE+1") ||
                   details.Equals("data_for_file.Len() == totalBlockLength"),
               "unexpected assertion %s", static_cast<const char*>(details));
  }
  fuzz::Note("refused: %s", static_cast<const char*>(e.GetErrorDetails()));
}

StoredBlockCoder& Coder() {
  static StoredBlockCoder coder(StoredBlockCoder::kCompressByTrial);
  return coder;
}

// The block decoded by the coder, with the checks on what it hands back.
void DecodeBlock(const uint8_t* data, size_t size, const CStr& key, const unsigned char* digest) {
  StoredBlockCoder& coder = Coder();
  CStr plain;
  bool decoded = true;
  int failure = 0;
  try {
    coder.Decode(data, static_cast<int32>(size), key, digest, plain);
  } catch (OVException& e) {
    CheckDecodeFailure(e);
    decoded = false;
    failure = e.GetCode();
  }
  // As a restore decodes: into the buffer of an earlier block (its stale
  // bytes left in it), with a guess of the length, which is as often too
  // short as long enough; same verdict, same bytes.
  static CStr reused;
  const int32 guess = size > 0 ? static_cast<int32>((size * (1 + data[size - 1] % 8)) % (1 << 21)) : 0;
  bool again = true;
  try {
    coder.Decode(data, static_cast<int32>(size), key, digest, reused, guess);
  } catch (OVException& e) {
    again = false;
    FUZZ_CHECK(e.GetCode() == failure, "decoding into a reused buffer failed with %d, a new one with %d", e.GetCode(),
               failure);
    FUZZ_CHECK(reused.IsEmpty(), "a refused block left %d bytes in the buffer", reused.Len());
  }
  FUZZ_CHECK(again == decoded, "decoding into a reused buffer %s a block a new one %s", again ? "took" : "refused",
             decoded ? "takes" : "refuses");
  if (!decoded) return;
  FUZZ_CHECK(reused.EqualsCStr(plain), "decoding into a reused buffer handed back other bytes");
  if (reused.Len() > 0) {
    const int length = reused.Len();
    std::memset(reused.GetBuffer(length), 0x5A, static_cast<size_t>(length));
    reused.ReleaseBuffer(length);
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
}

// The block at offset with length bytes of a chunk file, through the chunk
// manager, against the coder's reading of the same bytes.
void ReadFromChunk(const uint8_t* data, size_t size, bool inside, const CStr& key, const unsigned char* digest) {
  if (size < 8) return;
  const uint32 first = Little32(data);
  const uint32 second = Little32(data + 4);
  const std::string chunk(reinterpret_cast<const char*>(data + 8), size - 8);
  int32 offset = static_cast<int32>(first);
  int32 length = static_cast<int32>(second);
  if (inside) {
    offset = static_cast<int32>(first % (chunk.size() + 1));
    length = static_cast<int32>(second % (chunk.size() - static_cast<size_t>(offset) + 1));
  }
  static fuzz::ChunkFolderDisk disk;
  static ChunkManager chunks;
  disk.GetKeyManager().SetKeys("", key, nullptr, false, nullptr);
  chunks.SetDisk(&disk);
  chunks.SetVaultGUID(fuzz::kFuzzVaultGUID);
  // A new chunk id for every input: the manager keeps the last chunk it
  // read and would not read the file again.
  static int64 nextID = 1;
  const int64 chunkID = nextID++;
  const std::string path = static_cast<const char*>(chunks.GetLocalChunkFileName(chunkID));
  FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr, "cannot write %s", path.c_str());
  FUZZ_CHECK(std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size(), "cannot write %s", path.c_str());
  std::fclose(file);

  const bool within = offset >= 0 && length >= 0 && static_cast<int64>(offset) + length <= static_cast<int64>(chunk.size());
  CStr plain;
  bool read = true;
  try {
    plain = chunks.ReadBlockData(chunkID, offset, length, digest);
  } catch (OVException& e) {
    CheckDecodeFailure(e);
    if (!within) {
      FUZZ_CHECK(e.GetCode() == xAssertFailed && e.GetErrorDetails().Equals("data_for_file.Len() == totalBlockLength"),
                 "a block outside its chunk failed with %d", e.GetCode());
    }
    read = false;
  }
  std::remove(path.c_str());
  FUZZ_CHECK(within || !read, "a block of %d bytes at %d outside a chunk of %zu bytes was read", length, offset,
             chunk.size());
  if (!within) return;
  CStr reference;
  bool decoded = true;
  try {
    Coder().Decode(chunk.data() + offset, length, key, digest, reference);
  } catch (OVException&) {
    decoded = false;
  }
  FUZZ_CHECK(read == decoded, "the chunk manager %s a block the coder %s", read ? "read" : "refused",
             decoded ? "decodes" : "refuses");
  if (read) FUZZ_CHECK(plain.EqualsCStr(reference), "the chunk manager handed back other bytes than the coder");
}

// A block row with a chunk offset and a stored size as a damaged or
// hostile database copy may hold them.
void ReadBlockRow(const uint8_t* data, size_t size) {
  if (size < 16) return;
  const int64 offset = Little64(data);
  const int64 stored = Little64(data + 8);
  static std::unique_ptr<BackupDB> db = [] {
    auto opened = std::make_unique<BackupDB>();
    opened->Open(fuzz::RunPath("vault.db").c_str());
    return opened;
  }();
  const std::string sql = "delete from fileblocks; delete from blocks; insert into blocks (blockid, hash1, hash2, "
                          "cleanupindex, size, chunkid, chunkoffset) values (1, 0, 0, 0, " +
                          std::to_string(stored) + ", 7, " + std::to_string(offset) +
                          "); insert into fileblocks (fileid, blockid, idx) values (1, 1, 0);";
  db->Exec(sql.c_str());
  TamberList<FileReassemblyInfo> blocks;
  try {
    db->GetReassemblyInfoForFileID(1, &blocks);
  } catch (OVException& e) {
    blocks.RemoveAll(true);
    FUZZ_CHECK(e.GetCode() == xDatabaseCorrupt, "a block row failed with %d", e.GetCode());
    FUZZ_CHECK(offset < 0 || offset > INT32_MAX || stored < 0 || stored > INT32_MAX,
               "a block of %lld bytes at %lld was refused", static_cast<long long>(stored),
               static_cast<long long>(offset));
    return;
  }
  FUZZ_CHECK(blocks.GetCount() == 1, "%d blocks read back", blocks.GetCount());
  const FileReassemblyInfo* block = blocks.GetFirst();
  FUZZ_CHECK(block->chunkoffset == offset && block->size == stored && block->chunkid == 7,
             "a block of %lld bytes at %lld read back as %d bytes at %d", static_cast<long long>(stored),
             static_cast<long long>(offset), block->size, block->chunkoffset);
  blocks.RemoveAll(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 16);
  const CStr key((selector & 1) != 0 ? kDataKey : "");
  const unsigned char* digest = nullptr;
  if ((selector & 2) != 0) {
    if (size < 16) return 0;
    digest = data;
    data += 16;
    size -= 16;
  }
  if (size > 4 * 1048576) return 0;
  switch (selector >> 2) {
    case 0:
      DecodeBlock(data, size, key, digest);
      break;
    case 1:
      ReadFromChunk(data, size, true, key, digest);
      break;
    case 2:
      ReadFromChunk(data, size, false, key, digest);
      break;
    default:
      ReadBlockRow(data, size);
      break;
  }
  return 0;
}
