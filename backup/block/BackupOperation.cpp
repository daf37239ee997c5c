/*
 * Holds the state that a vault's long-running jobs share with the code that shows or stops them: a
 * cancel flag, ids, a start time and progress counters, turned into report entries. Counters and
 * helpers are attached as pointers and may be null, so each reader loads a pointer once and tests
 * that copy. The restore kind is also a stream reader. StartReading sets the file, then header,
 * metadata and data are taken in this order from one sequence of bytes: first those stored inline
 * in the file record, then the blocks of the reassembly list, fetched one at a time.
 */
#include "backup/block/BackupOperation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "backup/block/BackupRecords.h"
#include "backup/block/ChunkManager.h"
#include "backup/block/RestoreBlockPipeline.h"
#include "backup/block/GarbageCollectionHelper.h"
#include "backup/block/RabinBoundaryFunction.h"
#include "backup/block/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "disk/ActiveOperation.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/cache/BaseDB.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/TamberPort.h"
#include "foundation/system/TamberTime.h"

// ---- BackupOperation ------------------------------------------------------------------------

BackupOperation::BackupOperation(int operationType)
    : type(operationType),
      operationID(ActiveOperation::NextOperationID()),
      cancelled(false),
      startTime(GetCurrentUnixTime()),
      maxProgress(nullptr),
      totalProgress(nullptr) {}

void BackupOperation::Cancel() { cancelled = true; }

void BackupOperation::AddToReport(OperationReport& report) {
  report.AddEntry(type, operationID, GetPath(), GetMaxProgress(), GetElapsedTime(), GetProgress());
}

int64 BackupOperation::GetMaxProgress() {
  std::atomic<int64>* max = maxProgress.load();
  return max != nullptr ? max->load() : 0;
}

// The result is kept between 0 and the maximum: a counter of 120 with a maximum of 100 reports
// 100. Without a maximum only the lower bound applies.
int64 BackupOperation::GetProgress() {
  std::atomic<int64>* current = totalProgress.load();
  if (current == nullptr) return 0;
  int64 value = current->load();
  std::atomic<int64>* max = maxProgress.load();
  if (max != nullptr) value = std::min(value, max->load());
  return std::max<int64>(value, 0);
}

int BackupOperation::GetElapsedTime() { return static_cast<int>(GetCurrentUnixTime() - startTime.load()); }

CStr BackupOperation::GetPath() { return CStr(); }

// Matches the present id and those the operation had before SetType, so an id taken from an older
// report still finds it.
bool BackupOperation::HasShownID(int id) const {
  if (id == operationID.load()) return true;
  std::lock_guard<std::mutex> hold(earlierIDsLock);
  return std::find(earlierIDs.begin(), earlierIDs.end(), id) != earlierIDs.end();
}

void BackupOperation::SetType(int newType) {
  type = newType;
  {
    // The old id goes into the list before the new one replaces it. HasShownID looks in the
    // opposite order, so a concurrent lookup of the old id finds it in one place or the other;
    // with the steps swapped it could miss both.
    std::lock_guard<std::mutex> hold(earlierIDsLock);
    earlierIDs.push_back(operationID.load());
  }
  operationID = ActiveOperation::NextOperationID();
  // Elapsed time counts from here again, so it covers the new type only.
  startTime = GetCurrentUnixTime();
}

// The counters are not owned here. They must stay alive while they are set, because every progress
// query reads through these pointers; null for either one means that it is not known.
void BackupOperation::SetProgressCounters(std::atomic<int64>* current, std::atomic<int64>* max) {
  totalProgress = current;
  maxProgress = max;
}

// ---- BackupOperationRunBackup ---------------------------------------------------------------

BackupOperationRunBackup::BackupOperationRunBackup(BackupJobConfig* job)
    : BackupOperationRunBackup(kOpBlockBackup, job) {}

BackupOperationRunBackup::BackupOperationRunBackup(int operationType, BackupJobConfig* job)
    : BackupOperation(operationType), jobConfig(job), uploadOperationID(ActiveOperation::NextOperationID()) {
  // The count starts at 0, so a wait on it blocks until Cancel posts.
  SemaphoreInit(reportSemaphore, 0);
}

BackupOperationRunBackup::~BackupOperationRunBackup() { SemaphoreDestroy(reportSemaphore); }

// Built on first use and then reused. Nothing locks the creation, so two threads must not make the
// first call together.
RabinBoundaryFunction& BackupOperationRunBackup::GetBoundaryFunction() {
  if (boundaryFunction == nullptr) boundaryFunction = std::make_unique<RabinBoundaryFunction>();
  return *boundaryFunction;
}

void BackupOperationRunBackup::Cancel() {
  BackupOperation::Cancel();
  ChunkManager* chunks = chunkManager.load();
  if (chunks != nullptr) chunks->Abort();
  // The backup report may be waiting between its attempts.
  cancelledForReport = 1;
  // Posted after the flag is set, so that a waiter woken by it already finds cancelledForReport at
  // 1.
  SemaphorePost(reportSemaphore, 1);
}

void BackupOperationRunBackup::AddToReport(OperationReport& report) {
  BackupOperation::AddToReport(report);
  // The run's entry also says how many files are done of how many.
  std::atomic<int32>* done = filesDoneCounter.load();
  std::atomic<int32>* total = filesTotalCounter.load();
  // The tail is the entry the base class has just added. This has to come before the upload entry
  // below, which would become the tail and receive the file counts instead.
  if ((done != nullptr || total != nullptr) && report.GetTail() != nullptr) {
    report.GetTail()->filesDone = done != nullptr ? done->load() : 0;
    report.GetTail()->filesTotal = total != nullptr ? total->load() : 0;
  }
  ChunkManager* chunks = chunkManager.load();
  if (chunks == nullptr) return;
  const int64 uploaded = chunks->GetBytesUploaded();
  const int64 toUpload = bytesToUpload.load();
  // An upload that waits for the connection says so, whatever it has sent.
  const bool waiting = chunks->IsWaitingForConnection();
  // Before the first byte is sent there is no upload entry, unless the connection is being waited
  // for; the entry then shows 0 bytes done.
  if ((uploaded > 0 && toUpload > 0) || waiting)
    report.AddEntry(kOpBlockBackupUpload, uploadOperationID, waiting ? kWaitingForConnection : "",
                    std::max<int64>(toUpload, 0), GetElapsedTime(), std::max<int64>(uploaded, 0));
}

int64 BackupOperationRunBackup::GetProgress() {
  std::atomic<int64>* current = totalProgress.load();
  if (current == nullptr) return 0;
  ChunkManager* chunks = chunkManager.load();
  int64 value = current->load();
  // Bytes read but still waiting for their chunk's upload do not count yet.
  if (type == kOpBlockBackup && chunks != nullptr) value += chunks->GetBytesUploaded() - chunks->GetBytesAdded();
  std::atomic<int64>* max = maxProgress.load();
  if (max != nullptr) value = std::min(value, max->load());
  return std::max<int64>(value, 0);
}

// The upload entry has an id of its own, which must lead back to this same operation.
bool BackupOperationRunBackup::HasShownID(int id) const {
  return id == uploadOperationID || BackupOperation::HasShownID(id);
}

CStr BackupOperationRunBackup::GetPath() {
  return CStr::FromFormat("(%s)", jobConfig != nullptr ? static_cast<const char*>(jobConfig->jobName.GetValue()) : "");
}

BackupOperationRunBackupSearch::BackupOperationRunBackupSearch(BackupJobConfig* job, BackupJobEvents* resultReceiver,
                                                               int32 notify)
    : BackupOperationRunBackup(kOpBackupSearch, job), receiver(resultReceiver), notifyValue(notify) {}

// ---- BackupOperationRestore -----------------------------------------------------------------

BackupOperationRestore::BackupOperationRestore(RestoreFileList* list)
    : BackupOperation(kOpRestore), itemsToRestore(list) {}

BackupOperationRestore::~BackupOperationRestore() = default;

// The flag is tested only when a data read or write begins; Abort also reaches the chunk manager,
// which may be in the middle of a transfer.
void BackupOperationRestore::Cancel() {
  BackupOperation::Cancel();
  ChunkManager* chunks = chunkManager.load();
  if (chunks != nullptr) chunks->Abort();
}

int64 BackupOperationRestore::GetProgress() {
  std::atomic<int64>* current = totalProgress.load();
  if (current == nullptr) return 0;
  ChunkManager* chunks = chunkManager.load();
  // Downloaded bytes count on top of the counter: 30 counted and 50 downloaded give 80, shown as
  // 70 if the maximum is 70.
  int64 value = current->load() + (chunks != nullptr ? chunks->GetBytesDownloaded() : 0);
  // A chunk fetched for a small file may hold more than the file: the
  // report never shows more done than to do.
  std::atomic<int64>* max = maxProgress.load();
  if (max != nullptr) value = std::min(value, max->load());
  return std::max<int64>(value, 0);
}

void BackupOperationRestore::AddToReport(OperationReport& report) {
  BackupOperation::AddToReport(report);
  // Fetched before the waiting entry is added, so that the file counts land on the restore's own
  // entry.
  OperationReportEntry* entry = report.GetTail();
  if (entry == nullptr) return;
  entry->filesDone = filesDone.load();
  entry->filesTotal = filesToRestore.load();
  ChunkManager* chunks = chunkManager.load();
  if (chunks != nullptr && chunks->IsWaitingForConnection())
    report.AddEntry(kOpRead, operationID, kWaitingForConnection, 0, GetElapsedTime(), 0);
}

// ---- Read state ------------------------------------------------------------------------------

void BackupOperationRestore::StartReading(ChunkManager* manager, const ActiveFile* file,
                                          TamberList<FileReassemblyInfo>* blocks) {
  // Must be set before LoadBlock, which fetches the first block at once and may therefore throw.
  // For that block to come from the pipeline, the pipeline and its ticket have to be set before
  // this call too. The file and the block list are only borrowed and must outlive the reading.
  chunkManager = manager;
  currentFile = file;
  reassembly = blocks;
  position = 0;
  nextBlockIndex = 0;
  LoadBlock(blocks != nullptr ? blocks->GetFirst() : nullptr);
}

void BackupOperationRestore::LoadBlock(FileReassemblyInfo* entry) {
  offsetInBlock = 0;
  blockData.Empty();
  // A block without bytes would end the stream early: the reader goes on
  // to the next one.
  while (entry != nullptr) {
    // Every entry takes an index, even one without bytes, so the index stays the entry's place in
    // the list, by which the pipeline is asked for it.
    fetchIndex = nextBlockIndex++;
    blockData = FetchBlock(*entry);
    if (blockData.Len() > 0 || reassembly == nullptr) break;
    entry = reassembly->GetNext(entry);
  }
  // Null marks the end of the stream.
  currentBlock = entry;
}

CStr BackupOperationRestore::FetchBlock(const FileReassemblyInfo& entry) {
  // Checked against the digest the vault database holds: a damaged chunk
  // fails the restore instead of writing wrong bytes.
  CStr plain;
  if (pipeline != nullptr && pipelineTicket >= 0 && pipeline->TakeBlock(pipelineTicket, fetchIndex, plain))
    return plain;
  ChunkManager* chunks = chunkManager.load();
  OV_ASSERT(chunks != NULL);
  // A block read a second time (the file is written again without its
  // metadata) or never queued comes through the local chunk files.
  if (pipeline != nullptr && pipelineTicket >= 0) chunks->EnsureDownloadedChunk(entry.chunkid);
  return chunks->ReadBlockData(entry.chunkid, entry.chunkoffset, entry.size, entry.md5);
}

// One call never crosses from the inline bytes into a block or from one block into the next, so
// callers repeat it until it returns 0. With 10 inline bytes, one block of 100 and a length of 64,
// the calls return 10, 64, 36 and then 0.
int BackupOperationRestore::ReadStreamBytes(char* buffer, int length) {
  if (length <= 0 || currentFile == nullptr) return 0;
  const int64 inlineLength = currentFile->blockdata.Len();
  int count = 0;
  if (position < inlineLength) {
    count = static_cast<int>(std::min<int64>(length, inlineLength - position));
    std::memcpy(buffer, static_cast<const char*>(currentFile->blockdata) + position, static_cast<size_t>(count));
  } else {
    if (currentBlock == nullptr) return 0;
    count = static_cast<int>(std::min<int64>(length, blockData.Len() - offsetInBlock));
    if (count <= 0) return 0;
    std::memcpy(buffer, static_cast<const char*>(blockData) + offsetInBlock, static_cast<size_t>(count));
  }
  // Only after the copy: advancing past the end of a block replaces blockData with the next one.
  AdvanceReadProgress(count, true);
  return count;
}

// Moves over count bytes, first inline ones, then blocks. With 10 inline bytes, position 4 and a
// count of 20, 6 come from the inline bytes and 14 from the blocks. Each block it enters is
// fetched, even if skipped whole. Asking for more than the stream holds throws.
void BackupOperationRestore::AdvanceReadProgress(int64 count, bool movePosition) {
  const int64 inlineLength = currentFile != nullptr ? currentFile->blockdata.Len() : 0;
  if (position < inlineLength) {
    const int64 n = std::min(count, inlineLength - position);
    count -= n;
    if (movePosition) position += n;
  }
  while (count > 0 && currentBlock != nullptr) {
    const int64 n = std::min(count, blockData.Len() - offsetInBlock);
    offsetInBlock += n;
    if (movePosition) position += n;
    // The next block is loaded as soon as this one is used up, so a current block has unread bytes
    // whenever a read starts.
    if (offsetInBlock >= blockData.Len()) LoadBlock(reassembly->GetNext(currentBlock));
    count -= n;
  }
  if (count != 0) OV_THROW(xAssertFailed, "skip == 0");
}

// Call it first after StartReading, as it reads from the current position. The first byte is the
// header's length, itself included, the second the platform. With a data offset of 50 and a header
// of 4 bytes, two are read, two skipped, and 46 bytes of metadata remain. Both results stay 0 when
// there is no header.
void BackupOperationRestore::GetMetadataInfo(int& platform, uint64& metadataLength) {
  platform = 0;
  metadataLength = 0;
  const int64 dataOffset = currentFile != nullptr ? currentFile->dataoffset : 0;
  if (dataOffset <= 1) return;
  char header[2];
  if (ReadStreamBytes(&header[0], 1) != 1 || ReadStreamBytes(&header[1], 1) != 1) return;
  const int64 headerLength = static_cast<unsigned char>(header[0]);
  // A longer header is skipped, but never into the data: a length that
  // does not fit the data offset shows a damaged record, whose bytes would
  // land on the wrong side of the offset.
  if (headerLength < 2 || headerLength > dataOffset) {
    OV_THROW_FORMAT(xDatabaseCorrupt, "The stored header of %d bytes does not fit the data offset %lld",
                    static_cast<int>(headerLength), static_cast<long long>(dataOffset));
  }
  if (headerLength > 2) AdvanceReadProgress(headerLength - 2, true);
  metadataLength = static_cast<uint64>(dataOffset - position);
  platform = static_cast<unsigned char>(header[1]);
}

// Continues where GetMetadataInfo stopped; called without it, the header bytes would come out as
// metadata. The cap at the data offset keeps file data out, and 0 means the metadata is finished.
int BackupOperationRestore::ReadMetadata(char* buffer, int capacity) {
  const int64 dataOffset = currentFile != nullptr ? currentFile->dataoffset : 0;
  // Without a header (an offset of 0, or 1 in a damaged record) there is no
  // metadata: the bytes before the offset are not handed out as such.
  if (dataOffset <= 1 || position >= dataOffset) return 0;
  return ReadStreamBytes(buffer, static_cast<int>(std::min<int64>(capacity, dataOffset - position)));
}

uint64 BackupOperationRestore::GetDataLength() const {
  if (currentFile == nullptr) return 0;
  // A damaged record may claim any two numbers: no difference is taken
  // that could overflow.
  const int64 offset = std::max<int64>(currentFile->dataoffset, 0);
  // The recorded size includes the bytes before the data offset: size 1000 with offset 50 gives
  // 950.
  return currentFile->size > offset ? static_cast<uint64>(currentFile->size - offset) : 0;
}

int BackupOperationRestore::ReadFileData(char* buffer, int capacity) {
  if (IsCancelled()) OV_THROW(xOperationAborted, "BlockBackupManager::ReadFileData");
  const int64 dataOffset = currentFile != nullptr ? currentFile->dataoffset : 0;
  // Metadata the caller left unread is skipped, so the first byte returned is always file data.
  if (position < dataOffset) AdvanceReadProgress(dataOffset - position, true);
  return ReadStreamBytes(buffer, capacity);
}

namespace {

// Writes all of count bytes at offset of fd; throws 16 when it cannot.
void WriteAllAt(int fd, const char* bytes, int64 count, int64 offset) {
  while (count > 0) {
    const ssize_t n = pwrite(fd, bytes, static_cast<size_t>(count), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno and would repeat forever, so it is treated as an I/O error.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      OV_THROW_FORMAT(xFileWriteFailed, "RestoreFile:BackupWrite failed: %s (%d)",
                      static_cast<const char*>(GetSystemErrorText(error)), error);
    }
    bytes += n;
    offset += n;
    count -= n;
  }
}

}  // namespace

// Writes the rest of the stream straight to fd, with the first data byte at file offset 0. On
// false nothing has been written and delivered is untouched; the caller can go on with
// ReadFileData.
bool BackupOperationRestore::WriteFileDataInto(int fd, uint64 length, uint64& delivered) {
  if (IsCancelled()) OV_THROW(xOperationAborted, "BlockBackupManager::ReadFileData");
  if (currentFile == nullptr) return false;
  const int64 dataOffset = currentFile->dataoffset;
  if (position < dataOffset) AdvanceReadProgress(dataOffset - position, true);
  // Looked up only after the skip above, which may have moved on to a later block. If no block
  // follows, all remaining bytes are already in memory and the pipeline is not needed.
  FileReassemblyInfo* following =
      currentBlock != nullptr && reassembly != nullptr ? reassembly->GetNext(currentBlock) : nullptr;
  if (following != nullptr &&
      (pipeline == nullptr || pipelineTicket < 0 || !pipeline->IsNext(pipelineTicket, nextBlockIndex)))
    return false;
  // Capped first, because a larger unsigned length would turn negative in the cast.
  const int64 limit = static_cast<int64>(std::min<uint64>(length, INT64_MAX));
  // What this thread holds already: the rest of the inline bytes and of the
  // current block, which the inline bytes come before.
  int64 written = 0;
  auto writeHead = [&](const char* bytes, int64 count) {
    // Bytes beyond the limit are counted but not written. With a limit of 100, 30 inline bytes and
    // 90 from the block, 30 and then 70 are written while written reaches 120, so delivered can
    // show that the stream was longer than length.
    const int64 fits = std::clamp<int64>(limit - written, 0, count);
    if (fits > 0) WriteAllAt(fd, bytes, fits, written);
    written += count;
  };
  const int64 inlineLength = currentFile->blockdata.Len();
  if (position < inlineLength)
    writeHead(static_cast<const char*>(currentFile->blockdata) + position, inlineLength - position);
  if (currentBlock != nullptr && offsetInBlock < blockData.Len())
    writeHead(static_cast<const char*>(blockData) + offsetInBlock, blockData.Len() - offsetInBlock);
  if (following != nullptr) written += pipeline->WriteBlocks(pipelineTicket, nextBlockIndex, fd, written, limit);
  // The stream is read to its end.
  position += written;
  // With no current block left, a later read returns 0 instead of handing out the same bytes
  // again.
  currentBlock = nullptr;
  blockData.Empty();
  offsetInBlock = 0;
  delivered = static_cast<uint64>(written);
  return true;
}

// A missing attribute and an empty one both give an empty string.
CStr BackupOperationRestore::GetAttribute(const char* name) const {
  if (currentFile == nullptr || name == nullptr) return CStr();
  const char* value = currentFile->metadata.FindAttribute(name);
  return CStr(value != nullptr ? value : "");
}

// ---- The other kinds ------------------------------------------------------------------------

BackupOperationGarbageCollection::BackupOperationGarbageCollection(ConfigList<BackupJobConfig>* jobList,
                                                                   bool optimizeOnly)
    : BackupOperation(kOpBackupCleanup), jobs(jobList), optimize(optimizeOnly) {}

// The job list passed to the constructor belongs to this operation.
BackupOperationGarbageCollection::~BackupOperationGarbageCollection() { delete jobs; }

void BackupOperationGarbageCollection::Cancel() {
  BackupOperation::Cancel();
  // A chunk transfer of the session stops at its next piece instead of
  // running to its end, and so do its retries.
  GarbageCollectionHelper* helper = session.load();
  if (helper != nullptr) helper->Cancel();
}

BackupOperationDownloadBackupDB::BackupOperationDownloadBackupDB(int32 copyIndex, const char* reportNote)
    : BackupOperation(kOpOpenBackupDB), index(copyIndex), note(reportNote != nullptr ? reportNote : "") {}

BackupOperationVerifiyBackupDB::BackupOperationVerifiyBackupDB(int32 copyIndex)
    : BackupOperation(kOpVerifyDB), index(copyIndex) {}

void BackupOperationVerifiyBackupDB::Cancel() {
  // The flag comes first, so code returning from an interrupted database call already finds the
  // operation cancelled.
  BackupOperation::Cancel();
  BaseDB* db = database.load();
  if (db != nullptr) db->Interrupt();
}
