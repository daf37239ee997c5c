// The stream of one stored file version as a restore reads it back: the
// version's record from the vault database (stream size, data offset,
// attribute pairs, inline bytes) and its blocks' plain bytes, pulled the way
// the file-system layer pulls them: the stream header, the metadata up to
// the data offset, then the data. The blocks come either straight from the
// input or stored (compressed, encrypted) in a local chunk file, read back
// through the chunk manager with the real decode and digest check; the
// stream goes either to the reader's calls one by one or through the
// file-system layer's writer, which creates the restored entry in a
// folder of the run's own.
//
// Input, as NUL-separated parts (0x01 escapes): "<size> <dataoffset>
// <capacity> <skip> [<way> [<writer> [<damage>]]]", the attribute-pair
// record, the inline bytes, then one part per block. way 0 (the default):
// blocks as given; 1: blocks stored in a chunk and decoded. writer -1 (the
// default): the reader's calls; otherwise the file type the writer restores
// (0 file, 1 folder, 4 link). damage: with way 1, the byte of the chunk
// that is flipped (-1, the default: none).
//
// Checked beyond the sanitizers: no read hands out more than asked, the
// metadata never runs past the length announced nor the data past the
// stream, the reads end, and a consistent record gives back exactly its
// metadata and data; a damaged chunk never hands out other bytes than the
// stored ones; the writer fails only with its documented codes, leaves no
// entry behind when it fails, and writes a consistent record's data byte
// for byte.
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "backup/block/BackupOperation.h"
#include "backup/block/BackupRecords.h"
#include "backup/block/ChunkManager.h"
#include "backup/block/StoredBlockCoder.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/FileSnapshotManager.h"
#include "fuzz/support/ChunkFolderDisk.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

constexpr char kDataKey[] = "fuzz data key";

// Blocks come from the input instead of a chunk; the entry's size names
// the block.
class InputRestore : public BackupOperationRestore {
 public:
  explicit InputRestore(const std::vector<std::string>& blocks) : blocks(blocks) {}

 protected:
  CStr FetchBlock(const FileReassemblyInfo& entry) override {
    return fuzz::BytesToCStr(blocks[static_cast<size_t>(entry.size)]);
  }

 private:
  const std::vector<std::string>& blocks;
};

// The running restore as the file-system layer sees it.
class StreamSource : public IRestoreCallback {
 public:
  explicit StreamSource(BackupOperationRestore& op) : op(op) {}
  void GetMetadataInfo(int& platform, uint64& metadataLength) override { op.GetMetadataInfo(platform, metadataLength); }
  int ReadMetadata(char* buffer, int capacity) override { return op.ReadMetadata(buffer, capacity); }
  void GetFileDataLength(uint64& length) override { length = op.GetDataLength(); }
  int ReadFileData(char* buffer, int capacity) override { return op.ReadFileData(buffer, capacity); }
  // Without a block pipeline the reader writes the data itself only when
  // no block follows the one it holds; otherwise the writer reads it.
  bool WriteFileDataInto(int fd, uint64 length, uint64& delivered) override {
    return op.WriteFileDataInto(fd, length, delivered);
  }
  CStr GetAttribute(const char* name) override { return op.GetAttribute(name); }

 private:
  BackupOperationRestore& op;
};

ChunkManager& Chunks() {
  static fuzz::ChunkFolderDisk disk;
  static ChunkManager chunks;
  static bool ready = false;
  if (!ready) {
    disk.GetKeyManager().SetKeys("", kDataKey, nullptr, false, nullptr);
    chunks.SetDisk(&disk);
    chunks.SetVaultGUID(fuzz::kFuzzVaultGUID);
    ready = true;
  }
  return chunks;
}

// Stores the non-empty blocks in one chunk file (each compressed as the
// coder chooses and encrypted with the data key), flips the byte damage
// when it lies inside, and lists them with their digests. Returns the
// chunk file's path.
std::string StoreInChunk(const std::vector<std::string>& blocks, int64 chunkID, long long damage,
                         TamberList<FileReassemblyInfo>& list) {
  static StoredBlockCoder coder(StoredBlockCoder::kCompressByTrial);
  std::string chunk;
  for (const std::string& plain : blocks) {
    if (plain.empty()) continue;
    CStr stored;
    coder.Encode(plain.data(), static_cast<int32>(plain.size()), CStr(kDataKey), stored);
    auto* entry = new FileReassemblyInfo();
    entry->chunkid = chunkID;
    entry->chunkoffset = static_cast<int32>(chunk.size());
    entry->size = stored.Len();
    EVP_Digest(plain.data(), plain.size(), entry->md5, nullptr, EVP_md5(), nullptr);
    list.AddTail(entry);
    chunk.append(static_cast<const char*>(stored), static_cast<size_t>(stored.Len()));
  }
  if (damage >= 0 && static_cast<size_t>(damage) < chunk.size()) chunk[static_cast<size_t>(damage)] ^= 0x20;
  const std::string path = static_cast<const char*>(Chunks().GetLocalChunkFileName(chunkID));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out.close();
  if (!out) fuzz::Fail("cannot write %s", path.c_str());
  return path;
}

// The names in folder (no "." or "..").
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  return names;
}

void RemoveAllIn(const std::string& folder) {
  for (const std::string& name : Names(folder)) {
    const std::string path = folder + "/" + name;
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  }
}

// The failures the writer is documented to throw, and those of the stream
// behind it (a block that does not decode or match its digest, a header
// that does not fit the data offset, a read past a short stream).
bool IsWriterFailure(int code) {
  switch (code) {
    case xCreateDirectoryFailed:
    case xFileOpenFailed:
    case xAssertFailed:
    case xInvalidFileData:
    case xExcessRestoreData:
    case xFileWriteFailed:
    case xFileRenameFailed:
    case xInvalidFilename:
    case xInvalidBlockData:
    case xDatabaseCorrupt:
    case xFailed:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size, true);
  long long streamSize = 0;
  long long dataOffset = 0;
  int capacity = 1;
  long long skip = 0;
  int way = 0;
  int writer = -1;
  long long damage = -1;
  std::istringstream numbers(parts.Next());
  numbers >> streamSize >> dataOffset >> capacity >> skip >> way >> writer >> damage;
  if (capacity < 1 || capacity > 1 << 20) capacity = 4096;
  ActiveFile file;
  file.size = streamSize;
  file.dataoffset = dataOffset;
  file.filename = "entry";
  file.metadata = fuzz::BytesToCStr(parts.Next());
  const std::string inlineBytes = parts.Next();
  file.blockdata = fuzz::BytesToCStr(inlineBytes);
  std::vector<std::string> blocks;
  std::string stream = inlineBytes;
  while (!parts.AtEnd()) {
    blocks.push_back(parts.Next().substr(0, StoredBlockCoder::kMaxPlainLength));
    stream += blocks.back();
  }

  static int64 nextChunkID = 1;
  const bool stored = way == 1;
  InputRestore given(blocks);
  BackupOperationRestore decoded;
  BackupOperationRestore& op = stored ? decoded : given;
  TamberList<FileReassemblyInfo> list;
  std::string chunkPath;
  bool damaged = false;
  if (stored) {
    const int64 chunkID = nextChunkID++;
    chunkPath = StoreInChunk(blocks, chunkID, damage, list);
    damaged = damage >= 0 && list.GetCount() > 0 &&
              damage < list.GetTail()->chunkoffset + static_cast<long long>(list.GetTail()->size);
  } else {
    for (size_t i = 0; i < blocks.size(); ++i) {
      auto* entry = new FileReassemblyInfo();
      entry->size = static_cast<int32>(i);
      list.AddTail(entry);
    }
  }
  ChunkManager* chunks = stored ? &Chunks() : nullptr;
  const bool consistent = skip <= 0 && streamSize == static_cast<long long>(stream.size()) &&
                          (dataOffset == 0 || (dataOffset >= 2 && dataOffset <= streamSize && stream[0] == 2));

  if (writer < 0) {
    std::string metadata;
    std::string fileData;
    bool ended = true;
    try {
      op.StartReading(chunks, &file, &list);
      if (skip > 0) op.AdvanceReadProgress(skip, false);
      int platform = -1;
      uint64 metadataLength = 0;
      op.GetMetadataInfo(platform, metadataLength);
      FUZZ_CHECK(platform >= 0 && platform <= 255, "platform %d", platform);
      FUZZ_CHECK(metadataLength <= static_cast<uint64>(std::max<long long>(dataOffset, 0)),
                 "metadata of %llu bytes announced before a data offset of %lld",
                 static_cast<unsigned long long>(metadataLength), dataOffset);
      std::vector<char> buffer(static_cast<size_t>(capacity));
      for (;;) {
        const int n = op.ReadMetadata(buffer.data(), capacity);
        FUZZ_CHECK(n >= 0 && n <= capacity, "metadata read of %d for %d", n, capacity);
        if (n == 0) break;
        metadata.append(buffer.data(), static_cast<size_t>(n));
        FUZZ_CHECK(metadata.size() <= metadataLength, "metadata runs past its announced length");
      }
      const uint64 dataLength = op.GetDataLength();
      FUZZ_CHECK(dataLength <= static_cast<uint64>(std::max<long long>(streamSize, 0)), "data longer than the stream");
      for (;;) {
        const int n = op.ReadFileData(buffer.data(), capacity);
        FUZZ_CHECK(n >= 0 && n <= capacity, "data read of %d for %d", n, capacity);
        if (n == 0) break;
        fileData.append(buffer.data(), static_cast<size_t>(n));
        FUZZ_CHECK(metadata.size() + fileData.size() <= stream.size(), "more bytes than the stream holds");
      }
      for (const char* name : {"wattr", "mtime", "ctime", "atime", ""}) op.GetAttribute(name);
    } catch (OVException& e) {
      // A stream shorter than a skip or a header claims, a header that does
      // not fit, or (decoded) a block that is not what was stored.
      FUZZ_CHECK(e.GetCode() == xAssertFailed || e.GetCode() == xDatabaseCorrupt ||
                     (stored && (e.GetCode() == xInvalidBlockData || e.GetCode() == xFailed)),
                 "the reader failed with %d", e.GetCode());
      fuzz::Note("reader refused: %s", static_cast<const char*>(e.GetErrorDetails()));
      ended = false;
    }
    // Whatever was handed out is the stream's own bytes, damage or not.
    if (ended && skip <= 0) FUZZ_CHECK(stream.find(fileData) != std::string::npos, "data that the stream does not hold");
    if (ended && consistent) {
      const size_t offset = static_cast<size_t>(dataOffset);
      FUZZ_CHECK(metadata == (offset > 0 ? stream.substr(2, offset - 2) : std::string()), "metadata differs");
      FUZZ_CHECK(fileData == stream.substr(offset), "data differs");
    }
    if (consistent && !damaged) FUZZ_CHECK(ended, "a consistent stream failed to read");
  } else {
    const std::string folder = fuzz::RunPath("restored");
    mkdir(folder.c_str(), 0700);
    const std::string target = folder + "/entry";
    StreamSource source(op);
    FileSnapshotManager files(false);
    bool written = true;
    try {
      op.StartReading(chunks, &file, &list);
      // Never owners or security attributes: the run may have the rights
      // to set them, and this folder is no place for them.
      files.RestoreFile(writer & (kFileTypeDirectory | kFileTypeSymbolicLink), target.c_str(), source,
                        kStreamOptionNoSecurity | kStreamOptionNoFlush);
    } catch (OVException& e) {
      FUZZ_CHECK(IsWriterFailure(e.GetCode()), "the writer failed with %d", e.GetCode());
      fuzz::Note("writer refused: %s", static_cast<const char*>(e.GetErrorDetails()));
      written = false;
    }
    const std::vector<std::string> left = Names(folder);
    if (!written) {
      FUZZ_CHECK(left.empty(), "a failed restore left %s", left.empty() ? "" : left.front().c_str());
    } else {
      FUZZ_CHECK(left.size() == 1 && left.front() == "entry", "the restore left %zu entries", left.size());
    }
    struct stat info;
    if (written && consistent && writer == 0 && lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      std::ifstream in(target, std::ios::binary);
      const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      FUZZ_CHECK(back == stream.substr(static_cast<size_t>(dataOffset)), "the restored file holds other data");
    }
    RemoveAllIn(folder);
  }
  list.RemoveAll(true);
  if (!chunkPath.empty()) std::remove(chunkPath.c_str());
  return 0;
}
