// A backup run of a vault: the search, the new and changed files cut into
// content-defined blocks, each distinct block stored once, the old versions
// retired and the backup completed in one transaction, then the database
// copy, the logs and the report.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "backup/block/BlockBackupManager.h"
#include "backup/block/ParallelFileChunker.h"
#include "backup/block/RabinBoundaryFunction.h"
#include "backup/jobs/BackupUtil.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBulk.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/files/TamberPath.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/port/TamberPort.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "net/TamberOnlineCheck.h"

namespace {

// Free space the cache folder needs beside half the database (the database
// copy's archive and the search database), and below which the log warns.
constexpr int64 kRequiredFreeSpace = 104857600;
constexpr int64 kWarningFreeSpace = 786432000;

// Status masks of the search rows a run reads back.
constexpr int kStatusNew = 1;
constexpr int kStatusMissing = 2;
constexpr int kStatusUpdated = 4;
constexpr int kStatusMetadataOnly = BlockBackupManager::kStatusMetadataOnly;
constexpr int kMaskBackUp = kStatusNew | kStatusUpdated | kStatusMetadataOnly;
constexpr int kMaskRetire = kStatusMissing | kStatusUpdated | kStatusMetadataOnly;
// The rows whose new version replaces a stored one.
constexpr int kMaskReplaces = kStatusUpdated | kStatusMetadataOnly;

// The run's file counts are of files, as the backup history names them: a
// folder's row is stored like a file's but counts as none.
bool IsFolderRow(const BackupSearchFile& row) { return (row.type & kFileTypeDirectory) != 0; }

// Stream header: its length and the platform that stored the metadata.
constexpr unsigned char kStreamHeaderLength = 2;

void ResetActiveFile(ActiveFile& file) {
  file.fileid = 0;
  file.directoryid = 0;
  file.filename.Empty();
  file.metadata.Empty();
  file.size = 0;
  file.dataoffset = 0;
  file.type = 0;
  file.lastmodified = 0;
  file.addedinbackupid = 0;
  file.backupjobid = 0;
  file.deviceid = 0;
  file.devicefileid = 0;
  file.blockdata.Empty();
  file.blocks.clear();
}

// Encoder workers of a run: compression and encryption are the costly part
// of storing a block, and they scale with the cores.
int EncoderWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(cores, 1, 8));
}

// Cut blocks a file may hold waiting for the worker thread to store them,
// and files read ahead per cutting thread: enough that the threads stay
// busy across runs of small files, small beside what a run encodes.
constexpr int64 kQueuedBytesPerCutFile = 2 * 1048576;
constexpr int kCutFilesPerWorker = 2;

// The rights of the account a run reads for (fileAccount) while it reads a
// file; a file is not read at all when they cannot be had.
class AccountReader {
 public:
  AccountReader(const CStr& account, const CStr& path) : access(account) {
    if (access.Refused())
      OV_THROW_FORMAT(xAccessDenied, "Could not act for the backup's owner %s to read %s",
                      static_cast<const char*>(account), static_cast<const char*>(path));
  }

 private:
  ScopedUserFileAccess access;
};

// Asks the online check after a failure that may be the network's: a
// transport failure marks the program offline and starts the re-checks.
void CheckOnlineAfter(const OVException& e) {
  if (e.IsRetryable()) TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
}

}  // namespace

// ---- Small steps -----------------------------------------------------------------------------

int64 BlockBackupManager::GetCleanupIndex(int64 t, int days) const { return CleanupIndexAfterDays(t, days, gcOffset); }

void BlockBackupManager::CheckGarbageCollectionDue() {
  if (lastGCIndex < GetCurrentCleanupWeek()) garbageCollectionNeeded = true;
}

int64 BlockBackupManager::GetCacheFreeSpace() {
  int64 free = -1;
  if (!GetFreeDiskSpaceUTF8(CachePath(), free)) return -1;
  return free;
}

void BlockBackupManager::VerifyFreeDiskSpace() {
  const int64 dbSize = std::max<int64>(GetFileSizeUTF8(GetLocalBackupDBPath()), 0);
  const int64 free = GetCacheFreeSpace();
  if (free < 0 || dbSize <= 0) {
    OV_DEBUG_PRINT(5, "Backup: Failed to get disk free space for cache dir");
    return;
  }
  const int64 required = dbSize / 2 + kRequiredFreeSpace;
  if (free < required) {
    OV_THROW_FORMAT(xLowDiskSpace,
                    "The drive containing the Orvane cache directory does not have enough free disk space. Orvane "
                    "requires at least %s of free space for creating temporary files during the backup operation.",
                    static_cast<const char*>(FormatByteSize(required, false)));
  }
  if (free < dbSize / 2 + kWarningFreeSpace) {
    OV_DEBUG_PRINT(3,
                   "Backup: The drive containing the Orvane cache directory is running low on disk space. This may "
                   "cause errors during the backup operation.");
  }
}

void BlockBackupManager::SetBoundaryParametersForFile(const char* fileName) {
  int32 minimum = 0;
  int32 mainDivisor = 0;
  int32 maximum = 0;
  backupConstants->GetBoundaryParameters(BlockBackupConstants::GetFileExtension(fileName), minimum, mainDivisor,
                                         maximum);
  RabinBoundaryFunction& boundary = CurrentRunOperation()->GetBoundaryFunction();
  boundary.Init(minimum, mainDivisor, maximum);
  boundary.Reset();
}

// ---- Blocks ----------------------------------------------------------------------------------

bool BlockBackupManager::FinalizeBlock(bool last) {
  BackupOperationRunBackup* op = CurrentRunOperation();
  ActiveFile& file = op->activeFile;
  int32 length = 0;
  const unsigned char* block = op->GetBoundaryFunction().Take(length);
  if (length == 0) return false;

  if (last && file.blocks.empty() && length < kInlineLimit) {
    file.blockdata.AppendBytes(block, length);
    op->bytesStoredForFile += length;
    return true;
  }

  unsigned char digest[16];
  if (EVP_Digest(block, static_cast<size_t>(length), digest, nullptr, EVP_md5(), nullptr) != 1)
    OV_THROW(xFailed, "MD5 digest failed");
  int64 cleanupIndex = kCurrentBackupMarker;
  int64 blockID = chunkManager.FindBlock(digest);
  if (blockID < 0) blockID = backupDB.FindBlockByHash(digest, &cleanupIndex);
  if (blockID < 0) {
    blockID = backupDB.GetNextBlockID();
    // Compressed and encrypted on the encoder's workers; packed in the
    // order given, so the chunks are those of one block after the other.
    std::vector<unsigned char> plain(block, block + length);
    chunkManager.SubmitBlock(blockID, digest, plain, EncodedBlock::kNoFillCheck);
    op->bytesStoredForFile += length;
  }
  uint64_t entry = static_cast<uint64_t>(blockID);
  // A block the vault keeps for older versions only is in use again: the
  // commit raises its cleanup index so a collection does not take it.
  if (cleanupIndex != kCurrentBackupMarker) entry |= kBlockReusedBit;
  file.blocks.push_back(entry);
  return true;
}

void BlockBackupManager::FeedStream(const unsigned char* data, int32 length, int64 remaining) {
  BackupOperationRunBackup* op = CurrentRunOperation();
  RabinBoundaryFunction& boundary = op->GetBoundaryFunction();
  while (length > 0) {
    if (boundary.Scan(data, length)) {
      FinalizeBlock(false);
      chunkManager.SubmitFillCheck(remaining);
    }
  }
}

// ---- The file layer's face -------------------------------------------------------------------

// The file layer calls these while it reads the file with the rights of
// the account the run reads for: the blocks go on with the program's own.
void BlockBackupManager::BackupCallbackAdapter::BeginMetadata(int reserved) {
  (void)reserved;
  ScopedOwnFileAccess own;
  BackupOperationRunBackup* op = owner->CurrentRunOperation();
  const unsigned char header[2] = {kStreamHeaderLength, static_cast<unsigned char>(GetPlatformId())};
  op->activeFile.size += sizeof(header);
  op->activeFile.dataoffset += sizeof(header);
  owner->FeedStream(header, sizeof(header), -1);
}

void BlockBackupManager::BackupCallbackAdapter::WriteMetadata(const char* data, int count) {
  ScopedOwnFileAccess own;
  WriteFileData(data, count, -1);
  owner->CurrentRunOperation()->activeFile.dataoffset += count;
}

void BlockBackupManager::BackupCallbackAdapter::BeginFileData() {
  ScopedOwnFileAccess own;
  BackupOperationRunBackup* op = owner->CurrentRunOperation();
  // The data starts a block of its own, so the same data de-duplicates
  // whatever metadata came before it. Data too short for a block of its own
  // stays with the metadata: every file here has metadata, and a separate
  // short block would cost a block and a row for nothing.
  if (op->activeFile.dataoffset > 0 && owner->fileSizeFound >= kInlineLimit) owner->FinalizeBlock(false);
}

void BlockBackupManager::BackupCallbackAdapter::WriteFileData(const char* data, int count, int64 remaining) {
  ScopedOwnFileAccess own;
  BackupOperationRunBackup* op = owner->CurrentRunOperation();
  if (op->IsCancelled()) OV_THROW(xOperationAborted, "Backup cancelled");
  op->activeFile.size += count;
  op->bytesProcessed += count;
  owner->FeedStream(reinterpret_cast<const unsigned char*>(data), count, remaining);
}

void BlockBackupManager::BackupCallbackAdapter::SetAttribute(const char* name, const char* value) {
  owner->CurrentRunOperation()->activeFile.metadata.SetAttribute(name, value);
}

// ---- One file --------------------------------------------------------------------------------

void BlockBackupManager::BackupFile(FileSnapshotManager& snapshots, const char* directory, const char* fileName,
                                    int64 sizeFound) {
  BackupOperationRunBackup* op = CurrentRunOperation();
  TamberLogger* logger = orvaneDisk->GetOperationLogger();
  const char* diskName = BucketName();
  op->bytesStoredForFile = 0;
  const CStr path = JoinPathWithSeparator(directory, fileName, false);
  const int64 started = GetCurrentUnixTime();
  ActiveFile& file = op->activeFile;
  try {
    ResetActiveFile(file);
    TFoundFile info;
    {
      AccountReader reader(fileAccount, path);
      if (!snapshots.GetFoundFileInfo(path, info))
        OV_THROW_FORMAT(xFileNotFound, "Missing file for backup: %s (skipped)", static_cast<const char*>(path));
    }

    file.type = GetFileTypeBits(info);
    file.fileid = backupDB.GetNextFileID();
    file.directoryid = backupDB.GetDirectoryID(directory, true);
    file.lastmodified = info.modifiedTime;
    file.filename = fileName;
    file.devicefileid = info.deviceFileID;
    file.deviceid = info.deviceID;
    file.addedinbackupid = op->backupID;
    file.backupjobid = op->backupJobID;
    fileSizeFound = sizeFound;

    SetBoundaryParametersForFile(fileName);
    {
      AccountReader reader(fileAccount, path);
      snapshots.BackupFile(file.type, path, backupCallback, 0);
    }
    // At the end of a file the boundary function can hold two blocks.
    while (FinalizeBlock(true)) {
    }
    chunkManager.SubmitFillCheck(0);
    backupDB.CommitFile(file);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    CheckOnlineAfter(e);
    if (logger != nullptr && TamberLogger::ShouldLogOperation(kOpWrite))
      logger->LogOperation(op->backupLogID, kOpWrite, diskName, path, file.size, op->bytesStoredForFile, started,
                           static_cast<int>(GetCurrentUnixTime() - started), e.GetCodeString(), e.GetErrorDetails());
    throw OVException(e);
  }
  // Nothing after the commit may fail the file: its new version is in.
  if (logger != nullptr && TamberLogger::ShouldLogOperation(kOpWrite))
    logger->LogOperation(op->backupLogID, kOpWrite, diskName, path, file.size, op->bytesStoredForFile, started,
                         static_cast<int>(GetCurrentUnixTime() - started), "OK", "");
  op->bytesToUpload += op->bytesStoredForFile - sizeFound;
}

void BlockBackupManager::FileBackupFailed(const BackupSearchFile& row, OVException& e, int64 keptProgress) {
  BackupOperationRunBackup* op = CurrentRunOperation();
  ++op->errorCount;
  op->bytesToUpload -= row.size;
  op->bytesToBackUp -= row.size;
  if (!IsFolderRow(row)) --op->filesToBackUp;
  op->bytesProcessed = keptProgress;
  if (e.FindCode(xOperationAborted) != nullptr) {
    // A failed upload stops the chunks with an abort: the run fails
    // with the upload's own failure, not as a cancel.
    std::unique_ptr<OVException> uploadFailure(chunkManager.GetUploadException());
    if (uploadFailure != nullptr && !op->IsCancelled()) throw OVException(*uploadFailure);
    throw OVException(e);
  }
  OV_REPORT_ERROR(3, 2, &e, "Backup: Failed to backup single file: %s", static_cast<const char*>(row.filename));
  // Without its row the version in the vault is not retired: a file
  // that failed keeps its previous version current.
  if ((row.status & kMaskReplaces) != 0) backupDB.DeleteBackupSearchFile(row.backupfileid);
}

bool BlockBackupManager::FirstDataBlockMatches(FileSnapshotManager& snapshots, const CStr& path,
                                               const uint8_t digest[16]) {
  RabinBoundaryFunction& boundary = CurrentRunOperation()->GetBoundaryFunction();
  const FileHandle h = snapshots.OpenUTF8(path, true);
  struct Closer {
    FileHandle h;
    ~Closer() { FileSnapshotManager::CloseFileHandle(h); }
  } closer{h};
  std::vector<unsigned char> buffer(kBackupBlockSize);
  bool cut = false;
  while (!cut) {
    const int n = FileSnapshotManager::ReadHandle(buffer.data(), static_cast<int>(buffer.size()), h);
    if (n < 0) {
      const int error = errno;
      OV_THROW_FORMAT(xFileReadFailed, "ReadFile failed: %s (%d)", static_cast<const char*>(GetSystemErrorText(error)),
                      error);
    }
    if (n == 0) break;
    const unsigned char* data = buffer.data();
    int32 remaining = n;
    cut = boundary.Scan(data, remaining);
  }
  int32 length = 0;
  const unsigned char* block = boundary.Take(length);
  unsigned char found[16];
  if (length == 0 || EVP_Digest(block, static_cast<size_t>(length), found, nullptr, EVP_md5(), nullptr) != 1)
    return false;
  return std::memcmp(found, digest, sizeof found) == 0;
}

bool BlockBackupManager::BackUpFileMetadata(FileSnapshotManager& snapshots, const BackupSearchFile& row) {
  BackupOperationRunBackup* op = CurrentRunOperation();
  const CStr path = JoinPathWithSeparator(row.path, row.filename, false);
  ActiveFile stored;
  if (!backupDB.GetFileByID(row.oldfileid, &stored) || stored.type != 0 || stored.blockdata.NotEmpty()) return false;
  const std::vector<uint64_t> storedBlocks = backupDB.GetFileBlockEntries(row.oldfileid);
  TamberList<FileReassemblyInfo> reassembly;
  struct Owned {
    TamberList<FileReassemblyInfo>& list;
    ~Owned() { list.RemoveAll(true); }
  } owned{reassembly};
  backupDB.GetReassemblyInfoForFileID(row.oldfileid, &reassembly);
  if (storedBlocks.size() < 2 || reassembly.GetCount() != static_cast<int>(storedBlocks.size())) return false;
  const int64 dataBytes = stored.size - stored.dataoffset;

  TFoundFile info;
  {
    AccountReader reader(fileAccount, path);
    if (!snapshots.GetFoundFileInfo(path, info))
      OV_THROW_FORMAT(xFileNotFound, "Missing file for backup: %s (skipped)", static_cast<const char*>(path));
  }
  // The data is the stored version's only while the time and size are, and
  // the stored stream's second block is where the data begins only when
  // the data read back begins with it.
  if (GetFileTypeBits(info) != 0 || info.modifiedTime != stored.lastmodified || info.size != dataBytes ||
      info.size != row.size)
    return false;
  SetBoundaryParametersForFile(row.filename);
  {
    AccountReader reader(fileAccount, path);
    if (!FirstDataBlockMatches(snapshots, path, reassembly.GetNext(reassembly.GetFirst())->md5)) return false;
  }

  TamberLogger* logger = orvaneDisk->GetOperationLogger();
  const int64 started = GetCurrentUnixTime();
  ActiveFile& file = op->activeFile;
  op->bytesStoredForFile = 0;
  try {
    ResetActiveFile(file);
    file.type = 0;
    file.fileid = backupDB.GetNextFileID();
    file.directoryid = backupDB.GetDirectoryID(row.path, true);
    file.lastmodified = info.modifiedTime;
    file.filename = row.filename;
    file.devicefileid = info.deviceFileID;
    file.deviceid = info.deviceID;
    file.addedinbackupid = op->backupID;
    file.backupjobid = op->backupJobID;
    fileSizeFound = row.size;
    SetBoundaryParametersForFile(row.filename);
    {
      AccountReader reader(fileAccount, path);
      snapshots.BackupFile(file.type, path, backupCallback, kStreamOptionNoData);
    }
    // The metadata ends its block, as it does before data of this length:
    // the stored data blocks follow as they are.
    FinalizeBlock(false);
    file.blocks.insert(file.blocks.end(), storedBlocks.begin() + 1, storedBlocks.end());
    file.size += dataBytes;
    chunkManager.SubmitFillCheck(0);
    backupDB.CommitFile(file);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    CheckOnlineAfter(e);
    if (logger != nullptr && TamberLogger::ShouldLogOperation(kOpWrite))
      logger->LogOperation(op->backupLogID, kOpWrite, BucketName(), path, file.size, op->bytesStoredForFile, started,
                           static_cast<int>(GetCurrentUnixTime() - started), e.GetCodeString(), e.GetErrorDetails());
    throw OVException(e);
  }
  if (logger != nullptr && TamberLogger::ShouldLogOperation(kOpWrite))
    logger->LogOperation(op->backupLogID, kOpWrite, BucketName(), path, file.size, op->bytesStoredForFile, started,
                         static_cast<int>(GetCurrentUnixTime() - started), "OK", "");
  op->bytesToUpload += op->bytesStoredForFile - row.size;
  return true;
}

// ---- Files read and cut on workers ----------------------------------------------------------
//
// The worker thread hands the search's rows to a ParallelFileChunker in row
// order; its threads open, read and cut each file and digest its blocks,
// and hand the blocks back to the worker thread file by file, in order.
// Everything that touches the database or the chunks (ids, the
// de-duplication look-ups, the packing, the commit of each version) stays
// on the worker thread in the order the one-thread way does it, so the
// chunks and rows come out the same.

// A file of the run, read on a cutting thread. The cutting thread writes
// the stream's size, data offset and attribute pairs; the worker thread the
// ids, the block list and the inline bytes; the chunker's hand-over orders
// the two.
class BlockBackupManager::CutFile : public ChunkerFile, private IBackupCallback {
 public:
  CutFile(const BackupSearchFile& row, FileSnapshotManager* snapshots, BackupOperationRunBackup* op,
          const CStr& account)
      : ChunkerFile(row.filename),
        row(row),
        path(JoinPathWithSeparator(row.path, row.filename, false)),
        snapshots(snapshots),
        op(op),
        account(account),
        started(GetCurrentUnixTime()) {}

  // Nothing but the file is touched here: the blocks go to the worker
  // thread in memory, so the whole read runs with the account's rights.
  void ReadInto(ChunkerFileSink& into) override {
    AccountReader reader(account, path);
    TFoundFile info;
    if (!snapshots->GetFoundFileInfo(path, info))
      OV_THROW_FORMAT(xFileNotFound, "Missing file for backup: %s (skipped)", static_cast<const char*>(path));
    active.type = GetFileTypeBits(info);
    active.lastmodified = info.modifiedTime;
    active.devicefileid = info.deviceFileID;
    active.deviceid = info.deviceID;
    found = true;
    sink = &into;
    snapshots->BackupFile(active.type, path, *this, 0);
    active.size = streamSize.load();
  }

  const BackupSearchFile row;
  const CStr path;
  FileSnapshotManager* const snapshots;
  BackupOperationRunBackup* const op;
  const CStr account;  // whose rights read the file; "" the program's own
  const int64 started;
  ActiveFile active;
  // Set by the cutting thread before its first block: the entry could be
  // described, so the one-thread way would have taken a file id for it.
  bool found = false;
  // The stream's bytes so far; read by the worker thread for the log of a
  // file that fails while it is still being read.
  std::atomic<int64> streamSize{0};

  // Worker thread only.
  bool idsTaken = false;
  int64 bytesHandedOver = 0;  // counted into the run's progress
  int64 bytesStored = 0;
  std::unique_ptr<OVException> storeFailure;  // the first block or commit that failed

 private:
  void Feed(const void* data, int count, int64 remaining) {
    streamSize += count;
    sink->WriteData(data, count, remaining);
  }
  void BeginMetadata(int) override {
    const unsigned char header[2] = {kStreamHeaderLength, static_cast<unsigned char>(GetPlatformId())};
    active.dataoffset += sizeof(header);
    Feed(header, sizeof(header), -1);
  }
  void WriteMetadata(const char* data, int count) override {
    WriteFileData(data, count, -1);
    active.dataoffset += count;
  }
  void BeginFileData() override {
    // As BackupCallbackAdapter::BeginFileData: the data starts a block of
    // its own unless it is too short for one.
    if (active.dataoffset > 0 && row.size >= kInlineLimit) sink->EndBlock();
  }
  void WriteFileData(const char* data, int count, int64 remaining) override {
    if (op->IsCancelled()) OV_THROW(xOperationAborted, "Backup cancelled");
    Feed(data, count, remaining);
  }
  void SetAttribute(const char* name, const char* value) override { active.metadata.SetAttribute(name, value); }

  ChunkerFileSink* sink = nullptr;
};

// The worker thread's side: stores each block as FinalizeBlock does and
// ends each file as BackupFile and RunFileBackup's loop do.
class BlockBackupManager::CutFileStore : public IChunkedFileSink {
 public:
  CutFileStore(BlockBackupManager* owner, BackupOperationRunBackup* op) : owner(owner), op(op) {}

  void OnChunkedBlock(ChunkerFile& chunkerFile, ChunkedBlock& block) override {
    CutFile& file = static_cast<CutFile&>(chunkerFile);
    if (file.storeFailure != nullptr) return;  // the one-thread way would have stopped reading
    try {
      TakeIDs(file);
      Store(file, block);
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      // A cancel or a failed upload ends the run now; any other failure
      // ends only the file, once its cutting is over.
      if (e.FindCode(xOperationAborted) != nullptr) Failed(file, e);
      file.storeFailure.reset(e.Clone());
    }
  }

  void OnFileDone(ChunkerFile* chunkerFile) override {
    std::unique_ptr<CutFile> file(static_cast<CutFile*>(chunkerFile));
    if (file->storeFailure == nullptr && file->failure == nullptr) {
      try {
        TakeIDs(*file);
        owner->chunkManager.SubmitFillCheck(0);
        owner->backupDB.CommitFile(file->active);
      } catch (OVException& e) {
        OV_ADD_CONTEXT(e);
        file->storeFailure.reset(e.Clone());
      }
    }
    const OVException* failure = file->storeFailure != nullptr ? file->storeFailure.get() : file->failure.get();
    if (failure != nullptr) {
      OVException e(*failure);
      Failed(*file, e);
    } else {
      Succeeded(*file);
    }
    if (op->IsCancelled()) OV_THROW(xOperationAborted, "Backup cancelled");
    std::unique_ptr<OVException> uploadFailure(owner->chunkManager.GetUploadException());
    if (uploadFailure != nullptr) {
      ++op->errorCount;
      throw OVException(*uploadFailure);
    }
  }

 private:
  // The file and directory ids, taken in file order when the file's first
  // block or its end reaches this thread, where the one-thread way takes
  // them before reading it.
  void TakeIDs(CutFile& file) {
    if (file.idsTaken || !file.found) return;
    file.idsTaken = true;
    file.active.fileid = owner->backupDB.GetNextFileID();
    file.active.directoryid = owner->backupDB.GetDirectoryID(file.row.path, true);
    file.active.filename = file.row.filename;
    file.active.addedinbackupid = op->backupID;
    file.active.backupjobid = op->backupJobID;
  }

  void Store(CutFile& file, ChunkedBlock& block) {
    // The chunker keeps its blocks for reuse, and a buffer kept with each
    // would grow, block after block, to the largest block a run meets:
    // each block's bytes are let go once stored.
    struct Release {
      std::vector<unsigned char>& data;
      ~Release() { std::vector<unsigned char>().swap(data); }
    } release{block.data};
    const int32 length = static_cast<int32>(block.data.size());
    op->bytesProcessed += length;
    file.bytesHandedOver += length;
    ActiveFile& active = file.active;
    if (block.atEndOfFile && active.blocks.empty() && length < kInlineLimit) {
      active.blockdata.AppendBytes(block.data.data(), length);
      file.bytesStored += length;
      return;
    }
    int64 cleanupIndex = kCurrentBackupMarker;
    int64 blockID = owner->chunkManager.FindBlock(block.digest);
    if (blockID < 0) blockID = owner->backupDB.FindBlockByHash(block.digest, &cleanupIndex);
    bool fillCheckSent = false;
    if (blockID < 0) {
      blockID = owner->backupDB.GetNextBlockID();
      // The block's bytes move on to the encoder; the fill check follows
      // the block there as it would follow it here.
      owner->chunkManager.SubmitBlock(blockID, block.digest, block.data, block.bytesToCome);
      fillCheckSent = true;
      file.bytesStored += length;
    }
    uint64_t entry = static_cast<uint64_t>(blockID);
    if (cleanupIndex != kCurrentBackupMarker) entry |= kBlockReusedBit;
    active.blocks.push_back(entry);
    if (!fillCheckSent && block.bytesToCome != ChunkedBlock::kNoFillCheck)
      owner->chunkManager.SubmitFillCheck(block.bytesToCome);
  }

  void Succeeded(CutFile& file) {
    TamberLogger* logger = owner->orvaneDisk->GetOperationLogger();
    if (logger != nullptr && TamberLogger::ShouldLogOperation(kOpWrite))
      logger->LogOperation(op->backupLogID, kOpWrite, owner->BucketName(), file.path, file.active.size,
                           file.bytesStored, file.started, static_cast<int>(GetCurrentUnixTime() - file.started),
                           "OK", "");
    op->bytesToUpload += file.bytesStored - file.row.size;
    op->bytesProcessed += file.row.size - file.bytesHandedOver;
    if (!IsFolderRow(file.row)) ++op->filesBackedUp;
  }

  // As BackupFile's and RunFileBackup's handlers: counts and logs the
  // failure; passes a cancel or an upload failure on, reports the rest.
  void Failed(CutFile& file, OVException& e) {
    CheckOnlineAfter(e);
    TamberLogger* logger = owner->orvaneDisk->GetOperationLogger();
    if (logger != nullptr && TamberLogger::ShouldLogOperation(kOpWrite))
      logger->LogOperation(op->backupLogID, kOpWrite, owner->BucketName(), file.path, file.streamSize.load(),
                           file.bytesStored, file.started, static_cast<int>(GetCurrentUnixTime() - file.started),
                           e.GetCodeString(), e.GetErrorDetails());
    ++op->errorCount;
    op->bytesToUpload -= file.row.size;
    op->bytesToBackUp -= file.row.size;
    if (!IsFolderRow(file.row)) --op->filesToBackUp;
    op->bytesProcessed -= file.bytesHandedOver;
    file.bytesHandedOver = 0;
    if (e.FindCode(xOperationAborted) != nullptr) {
      std::unique_ptr<OVException> uploadFailure(owner->chunkManager.GetUploadException());
      if (uploadFailure != nullptr && !op->IsCancelled()) throw OVException(*uploadFailure);
      throw OVException(e);
    }
    OV_REPORT_ERROR(3, 2, &e, "Backup: Failed to backup single file: %s", static_cast<const char*>(file.row.filename));
    if ((file.row.status & kMaskReplaces) != 0) owner->backupDB.DeleteBackupSearchFile(file.row.backupfileid);
  }

  BlockBackupManager* owner;
  BackupOperationRunBackup* op;
};

// Between two files: a cancelled run ends, and so does one whose uploads
// failed (the failure counts as one of the run's errors).
void BlockBackupManager::StopOnCancelOrUploadFailure(BackupOperationRunBackup* op) {
  if (op->IsCancelled()) OV_THROW(xOperationAborted, "Backup cancelled");
  std::unique_ptr<OVException> uploadFailure(chunkManager.GetUploadException());
  if (uploadFailure != nullptr) {
    ++op->errorCount;
    throw OVException(*uploadFailure);
  }
}

void BlockBackupManager::BackUpFilesOnWorkers(FileSnapshotManager& snapshots, bool& impersonated, int workers) {
  BackupOperationRunBackup* op = CurrentRunOperation();
  BackupJobConfig* job = op->GetJobConfig();
  CutFileStore store(this, op);
  // Declared after the store: on the way out it drops the files still in
  // flight before the store goes.
  ParallelFileChunker chunker(&store, backupConstants, workers, workers * kCutFilesPerWorker,
                              kQueuedBytesPerCutFile);
  BackupSearchFile row;
  CStr previousDirectory;
  bool first = true;
  int64 cursor = 0;
  while (backupDB.GetNextBackupSearchFile(&cursor, kMaskBackUp, &row)) {
    if (first || !previousDirectory.Equals(row.path)) {
      // The files of a share are read under its connection: those of the
      // folder before are finished first.
      if (impersonated) chunker.Flush();
      BackupUtil::ConnectIfNetworkShare(row.path, job, impersonated);
      previousDirectory = row.path;
      first = false;
    }
    if (row.status == kStatusMetadataOnly) {
      // Stored here in its turn, so that the rows come out in the order
      // the one-thread way stores them.
      chunker.Flush();
      const int64 kept = op->bytesProcessed.load();
      bool done = true;
      try {
        done = BackUpFileMetadata(snapshots, row);
        if (done) {
          op->bytesProcessed = kept + row.size;
          if (!IsFolderRow(row)) ++op->filesBackedUp;
        }
      } catch (OVException& e) {
        OV_ADD_CONTEXT(e);
        FileBackupFailed(row, e, kept);
      }
      StopOnCancelOrUploadFailure(op);
      if (done) continue;
    }
    chunker.AddFile(new CutFile(row, &snapshots, op, fileAccount));
    if (op->IsCancelled()) OV_THROW(xOperationAborted, "Backup cancelled");
  }
  chunker.Flush();
}

// ---- The phases ------------------------------------------------------------------------------

void BlockBackupManager::RunFileBackup() {
  BackupOperationRunBackup* op = CurrentRunOperation();
  BackupJobConfig* job = op->GetJobConfig();
  OV_ASSERT(backupState == bsSearchComplete);
  op->SetType(kOpBlockBackup);
  op->SetProgressCounters(&op->bytesProcessed, &op->bytesToBackUp);
  op->SetFileProgressCounters(&op->filesBackedUp, &op->filesToBackUp);
  // The backup's start is kept in whole seconds, and the next search takes
  // a change within that second for one after the read. The backup begins
  // in a second of its own, so that nothing changed before it (while the
  // search ran, say) shares that second and is read again for nothing.
  const int64 searched = GetCurrentUnixTime();
  while (GetCurrentUnixTime() <= searched) {
    if (op->IsCancelled()) OV_THROW(xOperationAborted, "Backup cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  op->backupID =
      backupDB.StartNewBackup(op->backupJobID, GetCleanupIndex(GetCurrentUnixTime(),
                                                               job->archiveCleanupConfig.archiveDuration.GetValue()));
  backupState = bsFileBackup;

  FileSnapshotManager snapshots(job->useSnapshots.GetValue());
  op->bytesToUpload = op->bytesToBackUp.load();
  OV_DEBUG_PRINT(5, "Backup Vault: Run File Backup - BEGIN individual files backup");
  bool impersonated = false;
  try {
    const int setting = cuttingWorkers.load();
    // Rabin cutting and the block digests cost about as much as the
    // encoding, and scale with the cores the same way.
    const int workers = setting < 0 ? EncoderWorkers() : setting;
    BackupSearchFile row;
    CStr previousDirectory;
    bool first = true;
    int64 cursor = 0;
    if (workers > 0) BackUpFilesOnWorkers(snapshots, impersonated, workers);
    while (workers == 0 && backupDB.GetNextBackupSearchFile(&cursor, kMaskBackUp, &row)) {
      if (first || !previousDirectory.Equals(row.path)) {
        BackupUtil::ConnectIfNetworkShare(row.path, job, impersonated);
        previousDirectory = row.path;
        first = false;
      }
      const int64 kept = op->bytesProcessed.load();
      try {
        if (row.status != kStatusMetadataOnly || !BackUpFileMetadata(snapshots, row))
          BackupFile(snapshots, row.path, row.filename, row.size);
        op->bytesProcessed = kept + row.size;
        if (!IsFolderRow(row)) ++op->filesBackedUp;
      } catch (OVException& e) {
        OV_ADD_CONTEXT(e);
        FileBackupFailed(row, e, kept);
      }
      StopOnCancelOrUploadFailure(op);
    }
    OV_DEBUG_PRINT(5, "Backup Vault: Run File Backup - END individual files backup");
    OV_DEBUG_PRINT(5, "Backup Vault: Run File Backup - BEGIN wait for upload completion");
    chunkManager.WaitForUploadCompletion();
    OV_DEBUG_PRINT(5, "Backup Vault: Run File Backup - END wait for upload completion");
  } catch (OVException& e) {
    op->bytesToUpload = 0;
    OV_RETHROW(e);
  }
  op->bytesToUpload = 0;
}

void BlockBackupManager::RemoveOldFiles() {
  BackupOperationRunBackup* op = CurrentRunOperation();
  OV_ASSERT(backupState == bsFileBackup);
  backupState = bsRemovingFiles;
  TamberLogger* logger = orvaneDisk->GetOperationLogger();
  backupDB.StartFileBlockCleanup();
  const int64 cleanupIndex =
      GetCleanupIndex(GetCurrentUnixTime(), op->GetJobConfig()->archiveCleanupConfig.archiveDuration.GetValue());
  BackupSearchFile row;
  int64 cursor = 0;
  while (backupDB.GetNextBackupSearchFile(&cursor, kMaskRetire, &row)) {
    BackupSearchFile& foundFile = row;
    OV_ASSERT(foundFile.oldfileid != -1);
    ++op->filesRemoved;
    backupDB.UpdateFileLastBackupIDandCleanupIndex(row.oldfileid, op->backupID - 1, cleanupIndex);
    if (row.status == kStatusMissing && logger != nullptr) {
      const int type = (row.type & kFileTypeDirectory) != 0 ? kOpDeleteDir : kOpDeleteFile;
      if (TamberLogger::ShouldLogOperation(type))
        logger->LogOperation(op->backupLogID, type, BucketName(), JoinPathWithSeparator(row.path, row.filename, false),
                             row.size, 0, GetCurrentUnixTime(), 0, "OK", "");
    }
  }
  backupDB.FileBlockCleanupForLastBackup(op->backupID - 1);
  backupDB.FinishFileBlockCleanup();
  backupState = bsRemovalComplete;
}

void BlockBackupManager::CompleteBackup() {
  OV_ASSERT(backupState == bsFileBackup || backupState == bsRemovalComplete);
  backupDB.UpdateBackupState(CurrentRunOperation()->backupID, 1);
  backupState = bsIdle;
}

void BlockBackupManager::AbortBackup() {
  BackupOperationRunBackup* op = CurrentRunOperation();
  chunkManager.Cancel();
  if (op->backupID != -1) RollbackFailedBackup(op->backupID);
  backupState = bsIdle;
}

const char* BlockBackupManager::BucketName() const {
  BucketConfig* config = orvaneDisk != nullptr ? orvaneDisk->GetBucketConfig() : nullptr;
  return config != nullptr ? static_cast<const char*>(config->bucketName.GetValue()) : "";
}

// ---- The run ---------------------------------------------------------------------------------

void BlockBackupManager::ExecuteBackup(BackupOperationRunBackup* op) {
  OV_DEBUG_PRINT(3, "Backup Vault: Execute Backup - BEGIN");
  EnableBackupPrivileges();
  fileAccount = GetServedAccountSID();
  BackupJobConfig* job = op->GetJobConfig();
  CStr result;
  const int64 startTime = GetCurrentUnixTime();
  int64 databaseUploadSize = 0;
  op->SetChunkManager(&chunkManager);
  OV_DEBUG_PRINT(4, "Initiating Block Backup Process");

  TamberLogger* logger = orvaneDisk != nullptr ? orvaneDisk->GetOperationLogger() : nullptr;
  if (logger != nullptr) op->backupLogID = logger->StartBackupLog();
  chunkManager.SetBackupLogID(op->backupLogID);
  chunkManager.ClearBytesUploaded();
  chunkManager.ClearBytesAdded();
  const int64 runStart = GetCurrentUnixTime();
  const char* diskName = BucketName();
  const auto logOverall = [&](const char* outcome, const char* details) {
    if (logger != nullptr && TamberLogger::ShouldLogOperation(kOpBackup))
      logger->LogOperation(op->backupLogID, kOpBackup, diskName, "Overall backup", 0, 0, runStart,
                           static_cast<int>(GetCurrentUnixTime() - runStart), outcome, details);
  };
  // vaultBackupID: the backup a restore may name, 0 when the run left none.
  const auto logResult = [&](int errors, int32 vaultBackupID) {
    if (logger != nullptr)
      logger->LogBackupResult(op->backupLogID, startTime, static_cast<int>(GetCurrentUnixTime() - startTime), diskName,
                              op->filesFound, op->bytesFound, op->filesBackedUp,
                              chunkManager.GetBytesUploaded() + databaseUploadSize, errors, result,
                              job->jobName.GetValue(), vaultBackupID);
  };

  try {
    if (!backupDB.IsOpen()) {
      OpenNewestLocalBackupDB();
      OV_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
    }
    VerifyFreeDiskSpace();
    try {
      chunkManager.StartUploadThreads(job->multipleUploads.GetValue());
      chunkManager.StartEncoder(EncoderWorkers());
      op->backupJobID = backupDB.GetBackupJobIDFromGUID(job->backupJobGUID.GetValue(),
                                                        job->archiveCleanupConfig.archiveDuration.GetValue());
      try {
        OV_DEBUG_PRINT(3, "Backup Vault: Execute Backup - BEGIN backup search");
        RunBackupSearch();
        OV_DEBUG_PRINT(3, "Backup Vault: Execute Backup - END backup search");
        chunkManager.ResetState();
        try {
          OV_DEBUG_PRINT(3, "Backup Vault: Execute Backup - BEGIN file backup");
          RunFileBackup();
          OV_DEBUG_PRINT(3, "Backup Vault: Execute Backup - END file backup");
          // Retiring, completing and the row's state change are one
          // transaction: a crash leaves the old backup or the new one.
          backupDB.SetJournalMode(BaseDB::kJournalTruncate);
          TAutoLock hold(&backupDB);
          backupDB.BeginTransaction();
          try {
            RemoveOldFiles();
            CompleteBackup();
            backupDB.CommitTransaction();
          } catch (OVException& e) {
            backupDB.RollbackTransaction();
            OV_RETHROW(e);
          }
        } catch (OVException& e) {
          OV_ADD_CONTEXT(e);
          try {
            AbortBackup();
          } catch (OVException& abort) {
            OV_REPORT_ERROR(3, 2, &abort, "Backup Vault: the failed backup could not be rolled back");
          }
          throw OVException(e);
        }
      } catch (OVException& e) {
        OV_ADD_CONTEXT(e);
        DetachSearchDatabase("Backup Vault: Detach Backup Search DB failed", 3);
        throw OVException(e);
      }
      DetachSearchDatabase("Backup Vault: Detach Backup Search DB failed", 3);
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      chunkManager.StopUploadThreads();
      throw OVException(e);
    }
    chunkManager.StopUploadThreads();
    op->ClearProgressCounters();

    databaseUploadSize = UploadBackupDatabase(op->backupID, op->backupLogID);
    op->SetType(kOpBackupCleanup);
    DeleteOldBackupDatabases(kKeptDatabaseCopies, backupGUID, op->backupID, op->backupLogID);
    CheckGarbageCollectionDue();
    logOverall("OK", "");
    result = op->errorCount < 1 ? "COMPLETE" : "COMPLETE WITH ERRORS";
    logResult(op->errorCount, op->backupID);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    CheckOnlineAfter(e);
    logOverall(e.GetCodeString(), e.GetErrorDetails());
    if (backupDB.IsOpen()) {
      backupDB.SetJournalMode(BaseDB::kJournalDelete);
      backupDB.SetJournalMode(BaseDB::kJournalWAL);
    }
    if (e.FindCode(xOperationAborted) != nullptr) {
      result = "CANCELED";
    } else {
      result = "FAILED";
      CStr text("Backup failed");
      if (e.IsRetryable() && !TamberOnlineCheck::Instance().CheckOnline(true, nullptr))
        text += ". Your computer lost its Internet connection during the backup.";
      OV_REPORT_ERROR(3, 2, &e, "%s", static_cast<const char*>(text));
    }
    logResult(op->errorCount + 1, 0);
  }
  op->ClearProgressCounters();

  if (job->reportSummaries.GetValue()) {
    int64 uploaded = chunkManager.GetBytesUploaded() + databaseUploadSize;
    if (uploaded < 0) uploaded = chunkManager.GetBytesUploaded() < 0 ? -1 : -2;
    GlobalConfig* global = Global();
    const bool attachLogs = job->reportLogs.GetValue() && global->logDuration.GetValue() >= 1;
    try {
      BackupUtil::PrepareAndSubmitReport(
          diskName, job->jobName.GetValue(), global->cacheDirectory.GetValue(), global->loginTicket.GetValue(),
          &global->proxyServer, attachLogs, op->backupLogID, startTime,
          static_cast<int32>(GetCurrentUnixTime() - startTime), op->filesFound, op->bytesFound, op->filesBackedUp,
          uploaded, op->errorCount, result, op->reportSemaphore, op->cancelledForReport,
          global->computerName.GetValue());
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 2, &e, "Backup report failed");
    }
  }

  try {
    DeleteBackupSearchDB();
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
  OV_DEBUG_PRINT(3, "Backup Vault: Execute Backup - END");
  if (backupDB.IsOpen()) backupState = bsIdle;
}
