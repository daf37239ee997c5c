// The delta upload through the helper server: StartUpdate fetches the block
// signatures of the stored object, UpdateFile streams the new file against
// them (UpdateInfo.h describes the pieces).

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "net/BaseStorageRequest.h"
#include "net/TamberServerRequest.h"
#include "net/UpdateInfo.h"

namespace {

// A run of unchanged blocks longer than this is sent at once in streaming
// mode, so the server sees progress and the stall time-out never fires while
// a long unchanged stretch is being matched.
constexpr int64 kMaxRunSpan = 1048576;

// Both stream buffers hold twice the block size plus a record head; beyond
// this the 32-bit string lengths would come near their limit, so a larger
// block size makes the answer unusable.
constexpr int32 kMaxBlockSize = 1 << 28;

// A signature answer larger than this is not held (the table of a very large
// object with tiny blocks); the upload then goes the normal way.
constexpr int64 kMaxStartUpdateAnswer = 1 << 30;

uint32 ReadBigEndian32(const unsigned char* p) {
  return (static_cast<uint32>(p[0]) << 24) | (static_cast<uint32>(p[1]) << 16) |
         (static_cast<uint32>(p[2]) << 8) | static_cast<uint32>(p[3]);
}

void WriteBigEndian32(uint32 value, char* out) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

// Bytes as the helper server sums them: signed, -128 to 127.
inline int32 SignedByte(char c) { return static_cast<int32>(static_cast<signed char>(c)); }

}  // namespace

// ---- Checksums -------------------------------------------------------------------------

uint32 WeakChecksum(const char* bytes, int length) {
  uint32 s1 = 0;
  uint32 s2 = 0;
  for (int i = 0; i < length; ++i) {
    s1 += static_cast<uint32>(SignedByte(bytes[i]));
    s2 += s1;
  }
  return (s1 & 0xFFFF) + (s2 << 16);
}

uint32 RollWeakChecksum(uint32 checksum, int length, char out, char in) {
  uint32 s1 = checksum & 0xFFFF;
  uint32 s2 = checksum >> 16;
  s1 -= static_cast<uint32>(SignedByte(out));
  s2 -= static_cast<uint32>(length) * static_cast<uint32>(SignedByte(out));
  s1 += static_cast<uint32>(SignedByte(in));
  s2 += s1;
  return (s1 & 0xFFFF) + (s2 << 16);
}

uint32 RollWeakChecksum(uint32 checksum, int length, char out) {
  uint32 s1 = checksum & 0xFFFF;
  uint32 s2 = checksum >> 16;
  s1 -= static_cast<uint32>(SignedByte(out));
  s2 -= static_cast<uint32>(length) * static_cast<uint32>(SignedByte(out));
  return (s1 & 0xFFFF) + (s2 << 16);
}

void StrongBlockHash(uint32 seed, const char* bytes, int length, MD5Digest& digest, unsigned char* out16) {
  // The server prefixes the seed in network order whatever its own machine.
  char seedBytes[4];
  WriteBigEndian32(seed, seedBytes);
  digest.Update(seedBytes, 4);
  if (length > 0) digest.Update(bytes, length);
  digest.Final(out16);
}

// ---- UpdateInfo ---------------------------------------------------------------------------

UpdateInfo::UpdateInfo() {
  for (BlockEntry*& head : bucketHeads) head = nullptr;
}

UpdateInfo::~UpdateInfo() = default;

bool UpdateInfo::ReadStartUpdateAnswer(const CStr& answer) {
  if (answer.Len() < 4) return false;
  const uint32 headLength = ReadBigEndian32(reinterpret_cast<const unsigned char*>(static_cast<const char*>(answer)));
  // The length counts its own four bytes; anything shorter cannot hold a
  // document, anything longer than the answer was cut off.
  if (headLength < 4 || headLength > static_cast<uint32>(answer.Len())) return false;
  CStr xml;
  answer.Mid(4, static_cast<int>(headLength) - 4, xml);
  TXMLDocument document;
  if (document.Parse(xml, false) != 1) return false;
  answer.Mid(static_cast<int>(headLength), answer.Len() - static_cast<int>(headLength), blockTable);
  if (!ParseUpdateInfo(document)) return false;
  BuildIndex();
  return true;
}

bool UpdateInfo::ParseUpdateInfo(const TXMLDocument& document) {
  TXMLElement* root = document.GetRoot();
  if (root == nullptr || !root->name.Equals("updateinfo")) return false;
  fileSize = -1;
  blockSize = -1;
  blockCount = -1;
  hashSize = -1;
  for (TXMLElement* child = root->children.GetFirst(); child != nullptr;
       child = root->children.GetNext(child)) {
    const char* text = child->GetText();
    if (*text == 0) continue;
    const TXMLString& name = child->name;
    if (name.Equals("crypttype")) {
      cryptType = text;
    } else if (name.Equals("cryptsalt")) {
      cryptSalt = text;
    } else if (name.Equals("filesize")) {
      fileSize = strtoll(text, nullptr, 10);
    } else if (name.Equals("blocksize")) {
      blockSize = static_cast<int32>(strtol(text, nullptr, 10));
    } else if (name.Equals("numblocks")) {
      blockCount = static_cast<int32>(strtol(text, nullptr, 10));
    } else if (name.Equals("hashsize")) {
      hashSize = static_cast<int32>(strtol(text, nullptr, 10));
    } else if (name.Equals("hashseed")) {
      hashSeed = static_cast<uint32>(strtoull(text, nullptr, 10));
    } else if (name.Equals("updatekey")) {
      updateKey = text;
    }
  }
  if (fileSize == -1 || blockSize == -1 || blockCount == -1 || hashSize == -1) return false;
  // Numbers the table cannot stand for would make the scan divide by zero,
  // compare past a digest or overflow its buffers. A hash size of 0 would
  // accept every weak-checksum collision and store wrong data; such answers
  // are unusable and the file goes up the normal way.
  if (fileSize < 0 || blockSize <= 0 || blockSize > kMaxBlockSize || blockCount < 0 || hashSize <= 0 ||
      hashSize > 16) {
    return false;
  }
  // Every block but the last is full, so the blocks must cover the stored
  // object exactly; otherwise the lengths matched here differ from the
  // server's blocks and the rebuilt object would be wrong.
  // Rounded up without adding first: a file size near the 64-bit limit
  // must not overflow.
  if (fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0) != blockCount) return false;
  if (blockTable.Len() / (hashSize + 4) != blockCount) return false;
  return true;
}

const unsigned char* UpdateInfo::TableEntry(int32 index) const {
  return reinterpret_cast<const unsigned char*>(static_cast<const char*>(blockTable)) +
         static_cast<int64>(index) * (hashSize + 4);
}

void UpdateInfo::BuildIndex() {
  for (BlockEntry*& head : bucketHeads) head = nullptr;
  entries.reset(blockCount > 0 ? new BlockEntry[blockCount] : nullptr);
  BlockEntry* tails[kBucketCount] = {};
  const int length = blockTable.Len();
  char* table = blockTable.GetBuffer(length);
  for (int32 i = 0; i < blockCount; ++i) {
    char* slot = table + static_cast<int64>(i) * (hashSize + 4);
    const uint32 weak = ReadBigEndian32(reinterpret_cast<const unsigned char*>(slot));
    // Host order from here on: the scan compares it once per byte position.
    memcpy(slot, &weak, 4);
    BlockEntry* entry = &entries[i];
    entry->next = nullptr;
    const uint32 bucket = weak % kBucketCount;
    // Appended at the end, so a bucket lists its blocks in file order and an
    // unchanged file finds the block after the current run first.
    if (tails[bucket] == nullptr) {
      bucketHeads[bucket] = entry;
    } else {
      tails[bucket]->next = entry;
    }
    tails[bucket] = entry;
  }
  blockTable.ReleaseBuffer(length);
}

const UpdateInfo::BlockEntry* UpdateInfo::FindBlock(uint32 weak, const BlockEntry* after) const {
  const BlockEntry* entry = after != nullptr ? after->next : bucketHeads[weak % kBucketCount];
  while (entry != nullptr && !WeakEquals(entry, weak)) entry = entry->next;
  return entry;
}

const UpdateInfo::BlockEntry* UpdateInfo::GetBlock(int32 index) const {
  if (index < 0 || index >= blockCount || !entries) return nullptr;
  return &entries[index];
}

int32 UpdateInfo::BlockIndex(const BlockEntry* entry) const { return static_cast<int32>(entry - entries.get()); }

int32 UpdateInfo::BlockLength(const BlockEntry* entry) const {
  if (BlockIndex(entry) >= blockCount - 1) {
    const int32 rest = static_cast<int32>(fileSize % blockSize);
    return rest == 0 ? blockSize : rest;
  }
  return blockSize;
}

bool UpdateInfo::WeakEquals(const BlockEntry* entry, uint32 weak) const {
  uint32 stored;
  memcpy(&stored, TableEntry(BlockIndex(entry)), 4);
  return stored == weak;
}

bool UpdateInfo::StrongEquals(const BlockEntry* entry, const char* bytes, int length) {
  unsigned char digest[16];
  StrongBlockHash(hashSeed, bytes, length, strongDigest, digest);
  return memcmp(digest, TableEntry(BlockIndex(entry)) + 4, static_cast<size_t>(hashSize)) == 0;
}

// ---- UpdateFileInfo -------------------------------------------------------------------------

UpdateFileInfo::UpdateFileInfo(TamberServerRequest* request, UpdateInfo* updateInfo, HTTPReadFn readFn,
                               void* readData, int64 fileSize)
    : request(request),
      updateInfo(updateInfo),
      incomingBuffer(2 * updateInfo->blockSize),
      outgoingBuffer(2 * updateInfo->blockSize),
      readFn(readFn),
      readData(readData),
      fileBytesLeft(fileSize) {}

void UpdateFileInfo::AppendRecordHead(char type, uint32 field) {
  char head[5];
  head[0] = type;
  WriteBigEndian32(field, head + 1);
  outgoingBuffer.AppendBytes(head, 5);
}

void UpdateFileInfo::AppendDescription(const CStr& description) {
  AppendRecordHead(kDescription, static_cast<uint32>(description.Len()));
  outgoingBuffer.AppendBytes(static_cast<const char*>(description), description.Len());
}

void UpdateFileInfo::WritePendingRun() {
  if (runFirst < 0) return;
  AppendRecordHead(kBlockRun, static_cast<uint32>(runFirst));
  char last[4];
  WriteBigEndian32(static_cast<uint32>(runLast), last);
  outgoingBuffer.AppendBytes(last, 4);
  runFirst = runLast = -1;
}

void UpdateFileInfo::WriteLiteral(const char* bytes, int length) {
  AppendRecordHead(kLiteral, static_cast<uint32>(length));
  outgoingBuffer.AppendBytes(bytes, length);
}

bool UpdateFileInfo::FillIncomingBuffer() {
  if (fileBytesLeft == 0) return incomingBuffer.NotEmpty();
  for (;;) {
    int64 wanted = 2 * static_cast<int64>(updateInfo->blockSize) - incomingBuffer.Len();
    if (wanted > fileBytesLeft) wanted = fileBytesLeft;
    if (wanted <= 0) {
      OV_DEBUG_PRINT(4,
                     "In UpdateFileInfo::FillIncomingBuffer() setting wantedBytes=0, with blocksize=%d, "
                     "incomingBuffer.GetLength()=%d, fileBytesLeft=%d",
                     updateInfo->blockSize, incomingBuffer.Len(), static_cast<int>(fileBytesLeft));
      break;
    }
    const int have = incomingBuffer.Len();
    char* buffer = incomingBuffer.GetBuffer(have + static_cast<int>(wanted));
    int count = 0;
    bool ok;
    try {
      ok = readFn(buffer + have, &count, static_cast<int>(wanted), readData);
    } catch (OVException& e) {
      incomingBuffer.ReleaseBuffer(have);
      OV_RETHROW(e);
    }
    // A count above what was asked would set the length past the buffer.
    if (!ok || count <= 0 || count > wanted) {
      incomingBuffer.ReleaseBuffer(have);
      // The description announced the full size; sending less would let the
      // server store a cut object whose ETag still matches what was read.
      OV_THROW_FORMAT(xInsufficientData, "Insufficient update file data (%I64d bytes missing)", fileBytesLeft);
    }
    fileDigest.Update(buffer + have, count);
    incomingBuffer.ReleaseBuffer(have + count);
    fileBytesLeft -= count;
    if (wanted - count <= 0 || fileBytesLeft == 0) break;
  }
  return incomingBuffer.NotEmpty();
}

void UpdateFileInfo::GenerateDelta(bool firstFill, bool& outPaused) {
  outPaused = false;
  UpdateInfo& info = *updateInfo;
  const int32 blockSize = info.blockSize;
  while (FillIncomingBuffer()) {
    const char* data = incomingBuffer;
    const int buffered = incomingBuffer.Len();
    uint32 weak = 0;
    int previousLength = 0;
    bool matched = false;
    int i = 0;
    for (; i < blockSize && i < buffered; ++i) {
      const int length = buffered - i < blockSize ? buffered - i : blockSize;
      if (i == 0) {
        weak = WeakChecksum(data, length);
      } else if (length < previousLength) {
        weak = RollWeakChecksum(weak, previousLength, data[i - 1]);
      } else {
        weak = RollWeakChecksum(weak, previousLength, data[i - 1], data[i + length - 1]);
      }
      previousLength = length;

      const UpdateInfo::BlockEntry* match = nullptr;
      if (runLast >= 0 && i == 0) {
        // An unchanged file continues its run: one weak and one strong test
        // per block.
        const UpdateInfo::BlockEntry* next = info.GetBlock(runLast + 1);
        if (next != nullptr && info.WeakEquals(next, weak) && info.BlockLength(next) == length &&
            info.StrongEquals(next, data, length)) {
          match = next;
        }
      }
      if (match == nullptr) {
        for (const UpdateInfo::BlockEntry* entry = info.FindBlock(weak, nullptr); entry != nullptr;
             entry = info.FindBlock(weak, entry)) {
          // Only the stored object's last block may be short, and a window
          // matches a block only at the block's own length.
          if (info.BlockLength(entry) != length) continue;
          if (info.StrongEquals(entry, data + i, length)) {
            match = entry;
            break;
          }
        }
      }
      if (match == nullptr) continue;

      const int32 index = info.BlockIndex(match);
      if (runLast >= 0 && i == 0 && index == runLast + 1) {
        runLast = index;
      } else {
        WritePendingRun();
        runFirst = runLast = index;
        if (i > 0) WriteLiteral(data, i);
      }
      incomingBuffer.DeleteLeft(i + length);
      matched = true;
      break;
    }
    if (!matched && i > 0) {
      WritePendingRun();
      WriteLiteral(data, i);
      incomingBuffer.DeleteLeft(i);
    }
    if (!firstFill && runFirst >= 0 && static_cast<int64>(runLast - runFirst) * blockSize > kMaxRunSpan) {
      WritePendingRun();
      outPaused = true;
      return;
    }
    if (outgoingBuffer.Len() >= blockSize || incomingBuffer.IsEmpty()) break;
  }
  if (incomingBuffer.IsEmpty() && runFirst >= 0) WritePendingRun();
}

bool UpdateFileInfo::OnUpdateFileData(char* buffer, int* outCount, int wanted, void* data) {
  UpdateFileInfo* info = static_cast<UpdateFileInfo*>(data);
  *outCount = 0;
  bool paused = false;
  try {
    for (;;) {
      const int queued = info->outgoingBuffer.Len();
      if (queued > 0) {
        const int n = wanted - *outCount < queued ? wanted - *outCount : queued;
        memcpy(buffer + *outCount, static_cast<const char*>(info->outgoingBuffer), static_cast<size_t>(n));
        info->outgoingBuffer.DeleteLeft(n);
        *outCount += n;
      }
      if (*outCount == wanted || paused) break;
      info->GenerateDelta(false, paused);
      if (info->outgoingBuffer.IsEmpty()) break;
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  return true;
}

// ---- StartUpdate ----------------------------------------------------------------------------

namespace {

// What the signature download's callbacks share.
struct StartUpdateContext {
  PercentProgressFn progressFn = nullptr;
  void* progressData = nullptr;
  CStr answer;
  int64 contentLength = 0;
  bool tooLarge = false;

  // An answer without a length (chunked) gives no share to report: it
  // stays at 0 until it is complete.
  int Percent() const {
    if (contentLength <= 0) return 0;
    const int64 percent = static_cast<int64>(answer.Len()) * 100 / contentLength;
    return percent > 100 ? 100 : static_cast<int>(percent);
  }
};

void OnStartUpdateData(const char* bytes, int length, const HTTPWriteInfo* info) {
  StartUpdateContext* context = static_cast<StartUpdateContext*>(info->writeData);
  try {
    if (context->answer.IsEmpty()) {
      context->contentLength = info->responseContentLength;
      if (context->contentLength > 0 && context->contentLength <= kMaxStartUpdateAnswer)
        context->answer.Reserve(static_cast<int>(context->contentLength));
    }
    if (context->answer.Len() + static_cast<int64>(length) > kMaxStartUpdateAnswer) {
      context->tooLarge = true;
      OV_THROW(xInsufficientData, "Block signature answer too large");
    }
    context->answer.AppendBytes(bytes, length);
    if (context->progressFn != nullptr) context->progressFn(context->Percent(), context->progressData);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OnStartUpdateIdle(void* data) {
  StartUpdateContext* context = static_cast<StartUpdateContext*>(data);
  try {
    if (context->progressFn != nullptr) context->progressFn(context->Percent(), context->progressData);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

}  // namespace

bool TamberServerRequest::StartUpdate(const char* machineKey, const char* objectPath, UpdateInfo& updateInfo,
                                      PercentProgressFn progressFn, void* progressData) {
  try {
    const CStr path = BuildServerPath("/tambertools/startupdate", machineKey);
    StartUpdateContext context;
    context.progressFn = progressFn;
    context.progressData = progressData;
    HTTPResult result;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const bool lastAttempt = attempt == 4;
      context.answer.Empty();
      context.contentLength = 0;
      const CStr body = DescribeStartUpdate(objectPath);
      try {
        httpClient.MakePostRequestFromString(result, UseSSLForHelper(), HelperHost(), path, nullptr, body,
                                             OnStartUpdateData, nullptr, &context, 120, OnStartUpdateIdle,
                                             &context);
      } catch (OVException& e) {
        if (context.tooLarge) return false;
        if ((e.GetCode() == xSocketTimeout || e.GetCode() == xSendDisconnected) && attempt < 4) continue;
        OV_RETHROW(e);
      }
      if (storageRequest != nullptr) storageRequest->ReportBandwidth(kBandwidthHelperRead, result.bytesReceived);
      if (result.status == 500 && !lastAttempt) continue;
      break;
    }
    if (result.status == 403) return false;
    if (!result.IsSuccess() || context.answer.Len() <= 3) {
      OV_THROW_HTTP(xHTTPBadResult, "", result.status, static_cast<const char*>(result.headers),
                    static_cast<const char*>(result.IsSuccess() ? context.answer : result.body));
    }
    return updateInfo.ReadStartUpdateAnswer(context.answer);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- UpdateFile -----------------------------------------------------------------------------

void TamberServerRequest::UpdateFile(const char* machineKey, const char* objectPath, UpdateInfo& updateInfo,
                                     int64 fileSize, HTTPReadFn readFn, void* readData, HTTPProgressFn progressFn,
                                     void* progressData, const CStr* extraHeaders, CStr* outEtag, bool compress,
                                     int64* outBytesSent, bool* outUploaded) {
  try {
    OV_ASSERT(updateInfo.blockSize > 0);
    const CStr path = BuildServerPath("/tambertools/updatefile", machineKey);
    UpdateFileInfo info(this, &updateInfo, readFn, readData, fileSize);
    info.AppendDescription(DescribeUpdateFile(objectPath, updateInfo, fileSize, extraHeaders));
    bool paused = false;
    info.GenerateDelta(true, paused);

    ServerCall call;
    call.method = TamberHTTP::kPut;
    call.path = path;
    call.stallTimeout = static_cast<unsigned>(fileSize / 250000 + 180);
    call.readFn = UpdateFileInfo::OnUpdateFileData;
    call.readData = &info;
    call.contentLength = -1;
    call.progressFn = progressFn;
    call.progressData = progressData;
    call.compress = compress;
    call.sentBandwidthCategory = kBandwidthHelperWrite;
    call.acceptNotModified = true;
    HTTPResult result;
    RunAttemptLoop(call, result, "TamberServerRequest::UpdateFile");

    if (outBytesSent != nullptr) *outBytesSent = result.bytesSent;
    unsigned char digest[16];
    if (result.status == 200 || result.status == 201) {
      info.FinishFileDigest(digest);
      VerifyEtagHeaders(result.headers, digest, nullptr);
      if (outEtag != nullptr && !ParseETagHeader(result.headers, *outEtag)) outEtag->Empty();
      if (outUploaded != nullptr) *outUploaded = true;
    } else if (result.status == 304) {
      info.FinishFileDigest(digest);
      if (outEtag != nullptr) *outEtag = HexEncode(digest, sizeof digest);
      if (outUploaded != nullptr) *outUploaded = false;
    } else {
      OV_THROW_HTTP(xHTTPBadResult, "", result.status, static_cast<const char*>(result.headers),
                    static_cast<const char*>(result.body));
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
