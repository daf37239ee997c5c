// The stream of one stored file version as a restore reads it back: the
// version's record from the vault database (stream size, data offset,
// attribute pairs, inline bytes) and its blocks' plain bytes, pulled the way
// the file-system layer pulls them: the stream header, the metadata up to
// the data offset, then the data.
//
// Input, as NUL-separated parts (0x01 escapes): "<size> <dataoffset>
// <capacity> <skip>", the attribute-pair record, the inline bytes, then one
// part per block. Checked beyond the sanitizers: no read hands out more than
// asked, the metadata never runs past the length announced nor the data
// past the stream, the reads end, and a consistent record gives back exactly
// its metadata and data.
#include <cstdio>
#include <string>
#include <vector>

#include "backup/block/BackupOperation.h"
#include "backup/block/BackupRecords.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size, true);
  long long streamSize = 0;
  long long dataOffset = 0;
  int capacity = 1;
  long long skip = 0;
  std::sscanf(parts.Next().c_str(), "%lld %lld %d %lld", &streamSize, &dataOffset, &capacity, &skip);
  if (capacity < 1 || capacity > 1 << 20) capacity = 4096;
  ActiveFile file;
  file.size = streamSize;
  file.dataoffset = dataOffset;
  file.metadata = fuzz::BytesToCStr(parts.Next());
  const std::string inlineBytes = parts.Next();
  file.blockdata = fuzz::BytesToCStr(inlineBytes);
  std::vector<std::string> blocks;
  std::string stream = inlineBytes;
  while (!parts.AtEnd()) {
    blocks.push_back(parts.Next());
    stream += blocks.back();
  }

  InputRestore op(blocks);
  TamberList<FileReassemblyInfo> list;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto* entry = new FileReassemblyInfo();
    entry->size = static_cast<int32>(i);
    list.AddTail(entry);
  }
  std::string metadata;
  std::string fileData;
  bool ended = true;
  try {
    op.StartReading(nullptr, &file, &list);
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
  } catch (OVException&) {
    // A stream shorter than a skip or a header claims.
    ended = false;
  }
  list.RemoveAll(true);

  const bool consistent = skip <= 0 && streamSize == static_cast<long long>(stream.size()) &&
                          (dataOffset == 0 || (dataOffset >= 2 && dataOffset <= streamSize && stream[0] == 2));
  if (ended && consistent) {
    const size_t offset = static_cast<size_t>(dataOffset);
    FUZZ_CHECK(metadata == (offset > 0 ? stream.substr(2, offset - 2) : std::string()), "metadata differs");
    FUZZ_CHECK(fileData == stream.substr(offset), "data differs");
  }
  if (consistent) FUZZ_CHECK(ended, "a consistent stream failed to read");
  return 0;
}
