// The read side of a backup vault: the queued restore, which writes files
// and folders of a chosen backup back to local folders, and the listings
// the monitor browses before it asks for one.
//
// Names and folder paths come from the vault database, a file downloaded
// from the store: they are checked before they become local paths, and the
// folders above a restored entry are made one at a time below the restore's
// target folder, never through a symbolic link, so that no entry of a
// damaged or hostile database lands outside that folder.
#include "backup/block/BlockBackupManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/block/RestoreBlockPipeline.h"
#include "backup/block/RestoreFileList.h"
#include "backup/block/StoredBlockCoder.h"
#include "backup/jobs/BackupUtil.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "disk/DirectoryList.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBulk.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/files/TamberPath.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/BackupStream.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/port/TamberPort.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "net/TamberOnlineCheck.h"

namespace {

// The restore's folders nest at most this deep below a restored folder.
constexpr int kMaxRestoreDepth = 100;

// Deletes the records of a list the vault database filled.
template <class Record>
struct OwnedRecords {
  TamberList<Record> list;
  ~OwnedRecords() { list.RemoveAll(true); }
};

BackupOperationRestore& RunningRestore(BlockBackupManager& manager) {
  auto* op = dynamic_cast<BackupOperationRestore*>(manager.CurrentRestoreOperation());
  OV_ASSERT(op != NULL);
  return *op;
}

// A name that stays one entry of the folder it is put in: not empty, not
// "." or "..", and without a separator of either platform or a NUL.
bool IsPlainName(const CStr& name) {
  const int length = name.Len();
  if (length == 0) return false;
  const char* bytes = name;
  if ((length == 1 && bytes[0] == '.') || (length == 2 && bytes[0] == '.' && bytes[1] == '.')) return false;
  for (int i = 0; i < length; ++i) {
    if (bytes[i] == '/' || bytes[i] == '\\' || bytes[i] == '\0') return false;
  }
  return true;
}

CStr FromBytes(const std::string& bytes) {
  CStr text;
  text.AppendRange(bytes.data(), 0, static_cast<int>(bytes.size()));
  return text;
}

std::string SystemText(int error) { return static_cast<const char*>(GetSystemErrorText(error)); }

std::string ToBytes(const CStr& text) { return std::string(static_cast<const char*>(text), text.Len()); }

// The components of a path with separator (empty ones dropped); false when
// one of them is not a plain name.
bool SplitPlainComponents(const std::string& path, char separator, std::vector<std::string>& parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(separator, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const std::string part = path.substr(start, end - start);
      if (!IsPlainName(FromBytes(part))) return false;
      parts.push_back(part);
    }
    start = end + 1;
  }
  return true;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Makes the folder directory, which must be target or below it, one
// component at a time below target, opening each without following a
// symbolic link, so that neither a name from the vault nor a link already
// in the target leads out of it. target itself (the user's choice) is made
// as it is. False with a reason when the folder cannot be had safely.
bool PrepareConfinedFolder(const CStr& target, const CStr& directory, std::string& reason) {
  const std::string root = WithoutTrailingSlashes(ToBytes(target));
  const std::string folder = WithoutTrailingSlashes(ToBytes(directory));
  if (root.empty() || folder.compare(0, root.size(), root) != 0 ||
      (folder.size() > root.size() && folder[root.size()] != '/' && root != "/")) {
    reason = "it is not below the restore folder " + root;
    return false;
  }
  std::vector<std::string> parts;
  if (!SplitPlainComponents(folder.substr(root.size()), '/', parts)) {
    reason = "its folder path holds a name that is not a plain file name";
    return false;
  }
  if (!IsDirectoryUTF8(root.c_str()) && !CreateDirectories(root.c_str())) {
    reason = "the restore folder " + root + " cannot be created: " + SystemText(errno);
    return false;
  }
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = "the restore folder " + root + " cannot be opened: " + SystemText(errno);
    return false;
  }
  for (const std::string& part : parts) {
    if (mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      reason = "the folder " + part + " cannot be created: " + SystemText(errno);
      close(fd);
      return false;
    }
    const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    close(fd);
    if (next < 0) {
      reason = "the folder " + part + " is a symbolic link or not a folder (" +
               SystemText(error) + ")";
      return false;
    }
    fd = next;
  }
  close(fd);
  return true;
}

// True when something (a link too) stands at path.
bool EntryExists(const CStr& path) {
  struct stat info;
  return lstat(path, &info) == 0;
}

CStr JoinLocal(const CStr& directory, const CStr& name) {
  std::string path = ToBytes(directory);
  if (path.empty() || path.back() != '/') path += '/';
  return FromBytes(path + ToBytes(name));
}

// The bytes of a version's data, as the folder sizes count them.
int64 DataBytes(const ActiveFile& file) {
  const int64 offset = std::max<int64>(file.dataoffset, 0);
  return file.size > offset ? file.size - offset : 0;
}

// a + b for counts and sizes that are never negative, held at the
// largest value instead of overflowing: a damaged record may claim any
// size, and the sums only size the progress bar and the listings.
int64 AddCapped(int64 a, int64 b) {
  int64 sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

// The blocks of a version as the pipeline fetches them, and the stored
// bytes they take.
std::vector<RestoreBlockPipeline::BlockRef> BlockRefsOf(TamberList<FileReassemblyInfo>& blocks, int64* storedBytes) {
  std::vector<RestoreBlockPipeline::BlockRef> refs;
  refs.reserve(static_cast<size_t>(blocks.GetCount()));
  int64 stored = 0;
  for (FileReassemblyInfo* block = blocks.GetFirst(); block != nullptr; block = blocks.GetNext(block)) {
    RestoreBlockPipeline::BlockRef ref;
    ref.chunkID = block->chunkid;
    ref.offset = block->chunkoffset;
    ref.storedLength = block->size;
    std::memcpy(ref.digest, block->md5, sizeof ref.digest);
    refs.push_back(ref);
    stored += std::max<int32>(block->size, 0);
  }
  if (storedBytes != nullptr) *storedBytes = stored;
  return refs;
}

// Blocks queued in the pipeline before the restore stops looking further
// ahead in a folder: far more than the memory budget admits at once, and
// few enough that the queue itself stays small.
constexpr size_t kPlannedBlocksAhead = 32768;

// Both parts of a source file's identity are known.
bool HasDeviceIdentity(const ActiveFile& file) {
  return file.deviceid != 0 && file.deviceid != -1 && file.devicefileid != 0 && file.devicefileid != -1;
}

// Splits path at its last separator ('/' for a slash-style path, else
// '\'): the parent with that separator after it, and the name.
void SplitAtLastSeparator(const CStr& path, CStr& parentWithSeparator, CStr& name) {
  const char separator = IsSlashStylePath(path) ? '/' : '\\';
  const std::string text = ToBytes(path);
  const size_t cut = text.rfind(separator);
  if (cut == std::string::npos) {
    parentWithSeparator = FromBytes(std::string(1, separator));
    name = path;
    return;
  }
  parentWithSeparator = FromBytes(text.substr(0, cut + 1));
  name = FromBytes(text.substr(cut + 1));
}

}  // namespace

// ---- IRestoreCallback face ------------------------------------------------------------------

// The file-system layer pulls the running restore's stream through this
// face; it acts on whatever restore runs.
class BlockBackupManager::RestoreCallback : public IRestoreCallback {
 public:
  explicit RestoreCallback(BlockBackupManager& owner) : manager(owner) {}

  // The file layer pulls the stream while it writes with the rights of the
  // account the restore writes for; the stream's blocks come from the
  // program's own chunk files, read with its own rights.
  void GetMetadataInfo(int& platform, uint64& metadataLength) override {
    ScopedOwnFileAccess own;
    RunningRestore(manager).GetMetadataInfo(platform, metadataLength);
  }
  int ReadMetadata(char* buffer, int capacity) override {
    ScopedOwnFileAccess own;
    return RunningRestore(manager).ReadMetadata(buffer, capacity);
  }
  void GetFileDataLength(uint64& length) override {
    ScopedOwnFileAccess own;
    length = RunningRestore(manager).GetDataLength();
  }
  int ReadFileData(char* buffer, int capacity) override {
    ScopedOwnFileAccess own;
    return RunningRestore(manager).ReadFileData(buffer, capacity);
  }
  // The blocks come from memory here and go into the file being written:
  // this stays with the account's rights, as do the pipeline's writers.
  bool WriteFileDataInto(int fd, uint64 length, uint64& delivered) override {
    return RunningRestore(manager).WriteFileDataInto(fd, length, delivered);
  }
  CStr GetAttribute(const char* name) override { return RunningRestore(manager).GetAttribute(name); }

 private:
  BlockBackupManager& manager;
};

// ---- Queue and listings ---------------------------------------------------------------------

int BlockBackupManager::QueueRestore(RestoreFileList* list) {
  return QueueOperation(new BackupOperationRestore(list), false);
}

void BlockBackupManager::ThrowWhileUploadHoldsDatabase() const {
  // A moment of the run's upload, not a fault of the caller.
  if (uploadHoldsDatabase && !backupDB.IsOpen())
    OV_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
}

TamberList<BackupInfo>* BlockBackupManager::GetBackupList() {
  try {
    if (!backupDB.IsOpen()) {
      // Closed by the run's upload, which reopens it: opened here as well, it
      // would be read while it is compressed, and the run's own reopening
      // would then fail the backup just made.
      if (!uploadHoldsDatabase) OpenNewestLocalBackupDB();
      OV_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
    }
    return backupDB.GetBackupList();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

DirectoryList* BlockBackupManager::GetBackupDirectoryListing(int32 backupID, const char* path, bool withDirectories,
                                                             bool withFiles) {
  lastActivityTime = GetCurrentUnixTime();
  try {
    ThrowWhileUploadHoldsDatabase();
    OV_ASSERT(backupDB.IsOpen());
    const int64 directoryID = backupDB.GetDirectoryID(path, false);
    auto list = std::make_unique<DirectoryList>();
    if (directoryID != -1) {
      if (withDirectories) backupDB.GetBackupDirectories(directoryID, list.get());
      if (withFiles) backupDB.GetBackupDirectoryFiles(directoryID, backupID, true, list.get());
      list->SortByName();
    }
    return list.release();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void BlockBackupManager::GetBackupDirectorySize(int32 backupID, const char* path, bool recursive, int64* count,
                                                int64* size) {
  lastActivityTime = GetCurrentUnixTime();
  try {
    ThrowWhileUploadHoldsDatabase();
    OV_ASSERT(backupDB.IsOpen());
    *count = 0;
    *size = 0;
    const int64 top = backupDB.GetDirectoryID(path, false);
    if (top == -1) return;
    // Depth first without recursion, each folder once: a damaged database
    // whose folders name each other as parents must not loop for ever.
    std::vector<int64> pending{top};
    std::unordered_set<int64> seen{top};
    while (!pending.empty()) {
      const int64 id = pending.back();
      pending.pop_back();
      int64 folderCount = 0;
      int64 folderSize = 0;
      backupDB.GetBackupDirectorySize(id, backupID, &folderCount, &folderSize);
      *count = AddCapped(*count, folderCount);
      *size = AddCapped(*size, folderSize);
      if (!recursive) break;
      const std::vector<int64> children = backupDB.SubDirsForParentID(id);
      for (auto child = children.rbegin(); child != children.rend(); ++child)
        if (seen.insert(*child).second) pending.push_back(*child);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 BlockBackupManager::GetRestoreSize(RestoreFileList* list, int32* fileCount) {
  try {
    int64 total = 0;
    int64 files = 0;
    for (RestoreFileInfo* item = list->GetFirst(); item != nullptr; item = list->GetNext(item)) {
      if (item->isDir) {
        int64 count = 0;
        int64 size = 0;
        GetBackupDirectorySize(item->BackupID(), item->remotePath, true, &count, &size);
        total = AddCapped(total, size);
        files = AddCapped(files, count);
      } else {
        ActiveFile file;
        if (backupDB.GetFileInfoForPathAndFile(item->BackupID(), item->remotePath, item->remoteFileName, &file) &&
            (file.type & kFileTypeDirectory) == 0) {
          total = AddCapped(total, DataBytes(file));
          files = AddCapped(files, 1);
        }
      }
    }
    if (fileCount != nullptr) *fileCount = static_cast<int32>(std::min<int64>(files, INT32_MAX));
    return total;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- The restore ----------------------------------------------------------------------------

namespace {

// One line of the operation log, when the disk has a logger that takes the
// type.
void LogRestoreLine(OrvaneBulk* disk, int logID, int opType, const char* path, int64 size, int64 transferred,
                    int64 start, const OVException* failure) {
  TamberLogger* logger = disk != nullptr ? disk->GetOperationLogger() : nullptr;
  if (logger == nullptr || !TamberLogger::ShouldLogOperation(opType)) return;
  BucketConfig* config = disk->GetBucketConfig();
  const char* bucket = config != nullptr ? static_cast<const char*>(config->bucketName.GetValue()) : "";
  const int duration = static_cast<int>(GetCurrentUnixTime() - start);
  if (failure == nullptr) {
    logger->LogOperation(logID, opType, bucket, path, size, transferred, start, duration, "OK", "");
  } else {
    logger->LogOperation(logID, opType, bucket, path, size, transferred, start, duration, failure->GetCodeString(),
                         failure->GetErrorDetails());
  }
}

// A refused or missing item: reported, counted, and the restore goes on.
void ReportSkippedItem(BackupOperationRestore& op, int code, const char* codeName, const CStr& detail,
                       const CStr& message) {
  OVException failure(code, __FILE__, __LINE__, OV_FUNCTION, codeName, nullptr, detail);
  OV_REPORT_ERROR(3, 1, &failure, "%s", static_cast<const char*>(message));
  ++op.errorCount;
}

void RefuseEntry(BackupOperationRestore& op, const CStr& path, const std::string& reason) {
  ReportSkippedItem(op, xInvalidFilename, "xInvalidFilename",
                    CStr::FromFormat("Refused to restore \"%s\": %s", static_cast<const char*>(path), reason.c_str()),
                    CStr::FromFormat("Restore: Failed to restore file: %s", static_cast<const char*>(path)));
}

// Failures after which no later entry can be restored either: a cancel,
// a lost connection to the store, a wrong key. Anything else belongs to
// the one entry.
bool EndsRestore(const OVException& e) { return e.IsRetryable() || e.IsFatal(); }

int64 NowNanos() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The rights of the account a restore writes for (fileAccount) while it
// makes, writes, stamps, renames or removes entries: a root service writes
// for its owner only where the owner may, and what it makes belongs to the
// owner. An entry is not touched at all when the rights cannot be had.
class OwnerWrites {
 public:
  OwnerWrites(const CStr& account, const CStr& path) : access(account) {
    if (access.Refused())
      OV_THROW_FORMAT(xAccessDenied, "Could not act for the restore's owner %s to write %s",
                      static_cast<const char*>(account), static_cast<const char*>(path));
  }

 private:
  ScopedUserFileAccess access;
};

// Removes what earlier, killed restores left of their temporaries in
// folder, once per restore and before this restore writes there.
void SweepStaleTemporaries(BackupOperationRestore& op, const CStr& folder) {
  const std::string key = WithoutTrailingSlashes(ToBytes(folder));
  if (!op.sweptFolders.insert(key).second) return;
  op.workRecord.Add(key);
  const int removed = port::RemoveStaleRestoreTemps(key.c_str(), op.startedNanos);
  if (removed > 0) {
    OV_DEBUG_PRINT(3, "Restore: removed %d temporary files an earlier restore left in %s", removed, key.c_str());
  }
}

// The bytes a version's stream can take from one block at most: what one
// stored block decodes to.
constexpr int64 kMaxBlockStreamBytes = StoredBlockCoder::kCompressionBufferSize;

// Refuses a version record that cannot describe its stream: written, it
// would give a file of other bytes than the one backed up. That its blocks
// give exactly size bytes is known only once they are read; the file-system
// layer fails a stream that ends early or runs on.
void CheckVersionRecord(const ActiveFile& file, int blockCount) {
  const int64 inlineLength = file.blockdata.Len();
  const char* problem = nullptr;
  if (file.size < 0) {
    problem = "a negative size";
  } else if (file.dataoffset < 0 || file.dataoffset == 1) {
    problem = "a data offset that no stream has";
  } else if (file.dataoffset > file.size) {
    problem = "a data offset past the end of its stream";
  } else if (blockCount == 0 && inlineLength != file.size) {
    problem = "inline bytes of another length than its size";
  } else if (blockCount > 0 && (file.size - inlineLength) / blockCount > kMaxBlockStreamBytes) {
    problem = "a size larger than its blocks can hold";
  }
  if (problem != nullptr) {
    OV_THROW_FORMAT(xDatabaseCorrupt,
                    "The vault database's record of \"%s\" has %s (size %lld, data offset %lld, %lld inline bytes, "
                    "%d blocks)",
                    static_cast<const char*>(file.filename), problem, static_cast<long long>(file.size),
                    static_cast<long long>(file.dataoffset), static_cast<long long>(inlineLength), blockCount);
  }
}

// Whether child is one name below parent (each a path with separator).
bool IsDirectChild(const CStr& parent, const CStr& child, char separator) {
  std::string prefix = ToBytes(parent);
  if (prefix.empty() || prefix.back() != separator) prefix += separator;
  const std::string path = ToBytes(child);
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.find(separator, prefix.size()) == std::string::npos;
}

// A folder row whose parent row is not the folder its path names (its own
// row, a folder below it, or another place): reported and counted once per
// folder restore.
void ReportMisplacedFolder(BackupOperationRestore& op, int64 directoryID, const CStr& path) {
  if (!op.foldersReported.insert(directoryID).second) return;
  ReportSkippedItem(op, xDatabaseCorrupt, "xDatabaseCorrupt",
                    CStr::FromFormat("The vault database records the folder \"%s\" under another folder than its "
                                     "path names",
                                     static_cast<const char*>(path)),
                    CStr::FromFormat("Restore: Folder recorded in the wrong place: %s", static_cast<const char*>(path)));
}

// Walks a folder restore's folders in the order the restore takes them
// (a folder's files, then each of its subfolders in turn, depth first) and
// queues the blocks of their files in the pipeline ahead of their turn,
// across folders, so that downloads and decoding never wait for the next
// folder to begin. It skips what the restore skips (files it will not
// write, folders it refuses or has walked); where it guesses wrong, the
// blocks are dropped and the file queued again at its turn.
class RestorePlanner {
 public:
  RestorePlanner(BackupDB& db, RestoreBlockPipeline& pipeline, std::unordered_map<int64, int64>& tickets,
                 int32 backupID, int64 topID, const CStr& baseRemote, const CStr& baseLocal, bool overwrite)
      : db(db), pipeline(pipeline), tickets(tickets), backupID(backupID), baseRemote(baseRemote),
        baseLocal(baseLocal), overwrite(overwrite),
        separator(IsSlashStylePath(baseRemote) ? '/' : '\\') {
    pending.push_back(Folder{topID, baseRemote, 0});
  }

  void Advance() {
    try {
      while (!finished && pipeline.QueuedBlocks() < kPlannedBlocksAhead) {
        if (next == nullptr) {
          if (!OpenNextFolder()) finished = true;
          continue;
        }
        const ActiveFile& file = *next;
        next = files.list.GetNext(next);
        PlanFile(file);
      }
    } catch (OVException&) {
      // The restore meets the same failure in its own turn and handles it;
      // nothing more is planned.
      finished = true;
    }
  }

 private:
  struct Folder {
    int64 id;
    CStr remotePath;
    int depth;
  };

  bool OpenNextFolder() {
    while (!pending.empty()) {
      const Folder folder = pending.back();
      pending.pop_back();
      if (!seen.insert(folder.id).second || folder.depth >= kMaxRestoreDepth) continue;
      const std::string below = ToBytes(folder.remotePath).substr(static_cast<size_t>(baseRemote.Len()));
      std::vector<std::string> parts;
      if ((!below.empty() && below[0] != separator) || !SplitPlainComponents(below, separator, parts)) continue;
      std::string local = ToBytes(baseLocal);
      for (const std::string& part : parts) local += "/" + part;
      localFolder = FromBytes(local);
      FixPathSeparators(localFolder, 1, GetPlatformId());
      files.list.RemoveAll(true);
      db.FileInfoForDirectoryID(backupID, folder.id, &files.list);
      OwnedRecords<BackupDirectory> children;
      db.SubdirInfoForDirectoryID(folder.id, &children.list);
      std::vector<Folder> direct;
      for (BackupDirectory* child = children.list.GetFirst(); child != nullptr; child = children.list.GetNext(child))
        if (IsDirectChild(folder.remotePath, child->path, separator))
          direct.push_back(Folder{child->directoryid, child->path, folder.depth + 1});
      for (auto child = direct.rbegin(); child != direct.rend(); ++child) pending.push_back(*child);
      next = files.list.GetFirst();
      return true;
    }
    return false;
  }

  void PlanFile(const ActiveFile& file) {
    if ((file.type & kFileTypeDirectory) != 0 || !IsPlainName(file.filename) || tickets.count(file.fileid) != 0 ||
        (!overwrite && EntryExists(JoinLocal(localFolder, file.filename))))
      return;
    OwnedRecords<FileReassemblyInfo> blocks;
    try {
      db.GetReassemblyInfoForFileID(file.fileid, &blocks.list);
    } catch (OVException&) {
      // The file's own turn meets the same failure and reports it as that
      // file's.
      return;
    }
    if (blocks.list.GetCount() == 0) return;
    tickets[file.fileid] = pipeline.AddFile(BlockRefsOf(blocks.list, nullptr), file.size - file.blockdata.Len());
  }

  BackupDB& db;
  RestoreBlockPipeline& pipeline;
  std::unordered_map<int64, int64>& tickets;
  const int32 backupID;
  const CStr baseRemote;
  const CStr baseLocal;
  const bool overwrite;
  const char separator;
  std::vector<Folder> pending;  // the next on top
  std::unordered_set<int64> seen;
  OwnedRecords<ActiveFile> files;  // of the folder being planned
  ActiveFile* next = nullptr;
  CStr localFolder;
  bool finished = false;
};

// Queues the blocks of the file entries of a restore list that follow one
// being restored, up to the next folder entry and as far as the pipeline's
// look-ahead goes, so that a list of single files downloads ahead across
// them as a folder restore does across its files. It skips what the restore
// will skip; a guess that proves wrong only costs the dropped blocks.
class ListPlanner {
 public:
  ListPlanner(BackupDB& db, RestoreBlockPipeline& pipeline, std::unordered_map<int64, int64>& tickets, bool overwrite)
      : db(db), pipeline(pipeline), tickets(tickets), overwrite(overwrite) {}

  // item is the file entry of list about to be restored: it is queued
  // first (its ticket must come before those of the entries after it),
  // unless an earlier call queued it.
  void Plan(RestoreFileList& list, RestoreFileInfo* item) {
    try {
      if (planned.count(item) == 0) {
        plannedThrough = item;
        PlanEntry(*item, true);
      }
      while (pipeline.QueuedBlocks() < kPlannedBlocksAhead) {
        RestoreFileInfo* next = list.GetNext(plannedThrough);
        if (next == nullptr || next->isDir || !PlanEntry(*next, false)) return;
        plannedThrough = next;
      }
    } catch (OVException&) {
      // The entry's own turn meets the same failure and reports it.
    }
  }

 private:
  // Queues entry's blocks unless the restore will not write it; false when
  // it cannot be queued in its place (its version is queued already for an
  // earlier entry, which takes those blocks): planning stops before it.
  // ownTurn: the entry is the one restored next, and a ticket still left
  // for its version is one an earlier entry did not use.
  bool PlanEntry(RestoreFileInfo& entry, bool ownTurn) {
    ActiveFile file;
    if (!IsPlainName(entry.localFileName) ||
        (!overwrite && EntryExists(JoinLocal(entry.localPath, entry.localFileName))) ||
        !db.GetFileInfoForPathAndFile(entry.BackupID(), entry.remotePath, entry.remoteFileName, &file) ||
        (file.type & kFileTypeDirectory) != 0) {
      planned.insert(&entry);
      return true;
    }
    if (!ownTurn && tickets.count(file.fileid) != 0) return false;
    planned.insert(&entry);
    OwnedRecords<FileReassemblyInfo> blocks;
    db.GetReassemblyInfoForFileID(file.fileid, &blocks.list);
    if (blocks.list.GetCount() != 0)
      tickets[file.fileid] = pipeline.AddFile(BlockRefsOf(blocks.list, nullptr), file.size - file.blockdata.Len());
    return true;
  }

  BackupDB& db;
  RestoreBlockPipeline& pipeline;
  std::unordered_map<int64, int64>& tickets;
  const bool overwrite;
  // The last entry planned, and every one planned so far.
  RestoreFileInfo* plannedThrough = nullptr;
  std::unordered_set<const RestoreFileInfo*> planned;
};

// The backup every entry of list restores from, or 0 when they name several.
int32 SingleBackupOf(RestoreFileList& list) {
  int32 single = 0;
  for (RestoreFileInfo* item = list.GetFirst(); item != nullptr; item = list.GetNext(item)) {
    if (single != 0 && item->BackupID() != single) {
      list.EndIteration();
      return 0;
    }
    single = item->BackupID();
  }
  return single;
}

// Every backup the entries of list name must be one the vault made: a
// complete backup, or one whose row a collection removed when its time ran
// out (what it still keeps of it reads as it was). An id beyond the newest,
// or of a run that failed, of a collection, or 0, would read as the newest
// state (a current version's range runs on to the current marker), so the
// restore would write what nobody asked for: it ends before it writes
// anything. Throws 146 "xMissingRestoreFile" "No such backup: <id>".
void RequireKnownBackups(BackupDB& db, RestoreFileList& list) {
  const int32 newest = db.GetLastBackupID();
  std::unordered_map<int32, bool> checked;
  for (RestoreFileInfo* item = list.GetFirst(); item != nullptr; item = list.GetNext(item)) {
    const int32 id = item->BackupID();
    auto known = checked.find(id);
    if (known == checked.end()) {
      const int state = id > 0 && id <= newest ? db.GetBackupState(id) : 0;
      known = checked.emplace(id, state == 1 || state == -1).first;
    }
    if (known->second) continue;
    const CStr path = item->isDir || item->remoteFileName.IsEmpty()
                          ? item->remotePath
                          : JoinPathWithSeparator(item->remotePath, item->remoteFileName, false);
    list.EndIteration();
    OV_THROW_FORMAT(xMissingRestoreFile, "No such backup: %d (asked for %s)", id, static_cast<const char*>(path));
  }
}

}  // namespace

void BlockBackupManager::ExecuteRestore(BackupOperationRestore* op) {
  EnableBackupPrivileges();
  fileAccount = GetServedAccountSID();
  const int64 start = GetCurrentUnixTime();
  CStr result;
  TamberLogger* logger = orvaneDisk != nullptr ? orvaneDisk->GetOperationLogger() : nullptr;
  const char* bucket = orvaneDisk != nullptr && orvaneDisk->GetBucketConfig() != nullptr
                           ? static_cast<const char*>(orvaneDisk->GetBucketConfig()->bucketName.GetValue())
                           : "";
  auto logResult = [&](int32 errors) {
    if (logger == nullptr || op == nullptr) return;
    logger->LogBackupResult(op->restoreLogID, start, static_cast<int>(GetCurrentUnixTime() - start), bucket,
                            op->filesRestored, op->bytesRestored, 0, 0, errors, result, "",
                            op->GetRestoreList() != nullptr ? SingleBackupOf(*op->GetRestoreList()) : 0);
  };
  try {
    OV_ASSERT(op != NULL);
    if (op->GetRestoreList() == nullptr) OV_THROW(xAssertFailed, "op->itemsToRestore != NULL");
    OV_ASSERT(backupDB.IsOpen());
    RestoreFileList* list = op->GetRestoreList();
    const CStr initiating = CStr::FromFormat("Initiating Restoration of %d items", list->GetCount());
    OV_DEBUG_PRINT(1, "%s", static_cast<const char*>(initiating));
    PlatformErrorSink(initiating);
    if (logger != nullptr) op->restoreLogID = logger->StartBackupLog();
    chunkManager.SetBackupLogID(op->restoreLogID);

    const int64 runStart = GetCurrentUnixTime();
    bool searchAttached = false;
    try {
      RequireKnownBackups(backupDB, *list);
      int32 fileCount = 0;
      op->progressMax = GetRestoreSize(list, &fileCount);
      op->filesToRestore = fileCount;
      op->progressCurrent = 0;
      op->SetProgressCounters(&op->progressCurrent, &op->progressMax);
      op->SetChunkManager(&chunkManager);
      op->startedNanos = NowNanos();
      DeleteBackupSearchDB();
      backupDB.AttachBackupSearchDB(GetLocalSearchDBPath());
      searchAttached = true;
      chunkManager.ResetState();
      // Blocks are fetched and decoded ahead on threads of their own; this
      // thread only writes. The pipeline ends (its threads joined) before
      // the restore's local chunk files are cleared.
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      RestoreBlockPipeline pipeline(
          [this](int64 chunkID, const std::atomic<bool>& stop, CStr& data) {
            chunkManager.DownloadChunkObject(chunkID, &stop, data);
          },
          chunkManager.GetCurrentDataKey(), RestoreBlockPipeline::kDefaultDownloadThreads,
          static_cast<int>(std::min(cores, 16u)), RestoreBlockPipeline::kDefaultBudgetBytes, fileAccount);
      struct PipelineInUse {
        BackupOperationRestore* op;
        ~PipelineInUse() {
          op->SetBlockPipeline(nullptr);
          op->SetPipelineTicket(-1);
          op->plannedTickets.clear();
        }
      } inUse{op};
      op->SetBlockPipeline(&pipeline);

      CStr previousLocal;
      bool first = true;
      bool impersonated = false;
      ListPlanner listPlanner(backupDB, pipeline, op->plannedTickets,
                              (list->restoreOptions & kRestoreOptionDoNotOverwrite) == 0);
      for (RestoreFileInfo* item = list->GetFirst(); item != nullptr; item = list->GetNext(item)) {
        OV_DEBUG_PRINT(5, "Path=%s, File=%s", static_cast<const char*>(item->remotePath),
                       static_cast<const char*>(item->remoteFileName));
        if (first || !previousLocal.Equals(item->localPath)) {
          first = false;
          previousLocal = item->localPath;
          CStr folder = item->localPath;
          while (folder.Len() > 1 && (folder.EndsWithChar('\\') || folder.EndsWithChar('/'))) folder.DeleteRight(1);
          BackupUtil::ConnectIfNetworkShareForBucket(folder, orvaneDisk->GetBucketConfig(), impersonated);
        }
        const bool overwrite = (list->restoreOptions & kRestoreOptionDoNotOverwrite) == 0;
        const int32 backupID = item->BackupID();
        if (item->isDir) {
          CStr remoteParent;
          CStr remoteName;
          CStr localParent;
          CStr localName;
          SplitAtLastSeparator(item->remotePath, remoteParent, remoteName);
          SplitAtLastSeparator(item->localPath, localParent, localName);
          const bool written =
              RestoreOneFileByPath(backupID, remoteParent, remoteName, localParent, localName, overwrite, false);
          RestoreOneDirectoryByPath(backupID, item->remotePath, item->localPath, overwrite, true);
          ActiveFile folder;
          if (written && backupDB.GetFileInfoForPathAndFile(backupID, remoteParent, remoteName, &folder))
            ReapplyFolderEntry(folder, JoinLocal(localParent, localName));
        } else {
          listPlanner.Plan(*list, item);
          RestoreOneFileByPath(backupID, item->remotePath, item->remoteFileName, item->localPath,
                               item->localFileName, overwrite, true);
        }
      }
      LogRestoreLine(orvaneDisk, op->restoreLogID, kOpRestore, "Overall restore", 0, 0, runStart, nullptr);
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      if (e.IsRetryable()) TamberOnlineCheck::Instance().IsOnline(nullptr);
      LogRestoreLine(orvaneDisk, op->restoreLogID, kOpRestore, "Overall restore", 0, 0, runStart, &e);
      chunkManager.ClearRestoreCache();
      if (searchAttached) backupDB.DetachBackupSearchDB();
      op->SetProgressCounters(nullptr, nullptr);
      throw;
    }
    result = op->errorCount < 1 ? "RESTORE COMPLETE" : "RESTORE COMPLETE WITH ERRORS";
    logResult(op->errorCount);
    chunkManager.ClearRestoreCache();
    backupDB.DetachBackupSearchDB();
    op->SetProgressCounters(nullptr, nullptr);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    const bool cancelled = e.FindCode(xOperationAborted) != nullptr;
    result = cancelled ? "RESTORE CANCELED" : "RESTORE FAILED";
    if (!cancelled) OV_REPORT_ERROR(3, 2, &e, "Restore Failed");
    if (op != nullptr) {
      ++op->errorCount;
      logResult(op->errorCount);
    }
  }
  if (op != nullptr) op->result = result;
}

bool BlockBackupManager::RestoreOneFileByPath(int32 backupID, const CStr& remoteDirectory, const CStr& remoteName,
                                              const CStr& localDirectory, const CStr& localName, bool overwrite,
                                              bool reportMissing) {
  BackupOperationRestore& op = RunningRestore(*this);
  try {
    op.targetFolder = localDirectory;
    ActiveFile file;
    if (backupDB.GetFileInfoForPathAndFile(backupID, remoteDirectory, remoteName, &file))
      return RestoreOneFile(backupID, file, localDirectory, localName, overwrite);
    if (reportMissing) {
      CStr directory = remoteDirectory;
      const char separator = IsSlashStylePath(directory) ? '/' : '\\';
      if (directory.EndsWithChar(separator)) directory.DeleteRight(1);
      ReportSkippedItem(op, xMissingRestoreFile, "xMissingRestoreFile", "File to restore not found in Backup Vault",
                        CStr::FromFormat("Restore: Failed to restore file: %s%c%s", static_cast<const char*>(directory),
                                         separator, static_cast<const char*>(remoteName)));
    }
    return false;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void BlockBackupManager::RestoreOneDirectoryByPath(int32 backupID, const CStr& remoteDirectory,
                                                   const CStr& localDirectory, bool overwrite, bool reportMissing) {
  BackupOperationRestore& op = RunningRestore(*this);
  try {
    op.targetFolder = localDirectory;
    const int64 directoryID = backupDB.GetDirectoryID(remoteDirectory, false);
    if (directoryID >= 0) {
      op.foldersWalked.clear();
      op.foldersReported.clear();
      std::unique_ptr<RestorePlanner> planner;
      if (op.GetBlockPipeline() != nullptr) {
        planner = std::make_unique<RestorePlanner>(backupDB, *op.GetBlockPipeline(), op.plannedTickets, backupID,
                                                   directoryID, remoteDirectory, localDirectory, overwrite);
        op.planAhead = [&planner] { planner->Advance(); };
      }
      // What is still queued when the folder restore ends belongs to files
      // it did not write.
      struct PlanEnds {
        BackupOperationRestore& op;
        ~PlanEnds() {
          op.planAhead = nullptr;
          op.plannedTickets.clear();
          if (op.GetBlockPipeline() != nullptr) op.GetBlockPipeline()->DropFilesBefore(INT64_MAX);
        }
      } planEnds{op};
      RestoreOneDirectory(backupID, directoryID, remoteDirectory, localDirectory, remoteDirectory, 0, overwrite);
      RestoreUnlinkedFolders(backupID, remoteDirectory, localDirectory, overwrite);
    } else if (reportMissing) {
      ReportSkippedItem(op, xMissingRestoreFile, "xMissingRestoreFile", "Folder to restore not found in Backup Vault",
                        CStr::FromFormat("Restore: Failed to restore folder: %s",
                                         static_cast<const char*>(remoteDirectory)));
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void BlockBackupManager::RestoreOneDirectory(int32 backupID, int64 directoryID, const CStr& baseRemotePath,
                                             const CStr& baseLocalPath, const CStr& currentRemotePath, int depth,
                                             bool overwrite) {
  BackupOperationRestore& op = RunningRestore(*this);
  try {
    if (op.IsCancelled()) OV_THROW(xOperationAborted, "Operation aborted");
    // Each folder row once: rows that name each other as parents would
    // otherwise lead round in a circle.
    if (!op.foldersWalked.insert(directoryID).second) return;
    if (depth >= kMaxRestoreDepth) {
      OV_THROW_FORMAT(xInvalidDirectory, "Exceeding maximum nested directories during restore: %s",
                      static_cast<const char*>(currentRemotePath));
    }
    if (!currentRemotePath.StartsWith(baseRemotePath))
      OV_THROW(xAssertFailed, "rCurrentRemotePath.StartsWith(rBaseRemotePath)");
    // The part below the restored folder becomes local folders: each of its
    // names must stay one folder (no "..", no separator of either
    // platform). A vault another platform wrote keeps that platform's
    // separator in its paths.
    const char separator = IsSlashStylePath(baseRemotePath) ? '/' : '\\';
    const std::string below = ToBytes(currentRemotePath).substr(static_cast<size_t>(baseRemotePath.Len()));
    std::vector<std::string> parts;
    if ((!below.empty() && below[0] != separator) || !SplitPlainComponents(below, separator, parts)) {
      RefuseEntry(op, currentRemotePath, "the folder name is not a plain file name");
      return;
    }
    std::string local = ToBytes(baseLocalPath);
    for (const std::string& part : parts) local += "/" + part;
    // Only the separators are brought to this platform's: every other byte
    // may stand in a name here, so none is removed from the restored names.
    CStr localFolder = FromBytes(local);
    FixPathSeparators(localFolder, 1, GetPlatformId());

    OwnedRecords<ActiveFile> files;
    backupDB.FileInfoForDirectoryID(backupID, directoryID, &files.list);
    std::vector<const ActiveFile*> foldersWritten;
    for (ActiveFile* file = files.list.GetFirst(); file != nullptr; file = files.list.GetNext(file)) {
      if (op.planAhead) op.planAhead();
      if (RestoreOneFile(backupID, *file, localFolder, file->filename, overwrite) &&
          (file->type & kFileTypeDirectory) != 0)
        foldersWritten.push_back(file);
    }
    OwnedRecords<BackupDirectory> children;
    backupDB.SubdirInfoForDirectoryID(directoryID, &children.list);
    for (BackupDirectory* child = children.list.GetFirst(); child != nullptr; child = children.list.GetNext(child)) {
      // A child row whose path is not one name below this folder is linked
      // here by damage: its files go where its path says, if that is in
      // this restore at all, never here.
      if (!IsDirectChild(currentRemotePath, child->path, separator)) {
        ReportMisplacedFolder(op, child->directoryid, child->path);
        continue;
      }
      RestoreOneDirectory(backupID, child->directoryid, baseRemotePath, baseLocalPath, child->path, depth + 1,
                          overwrite);
    }
    for (const ActiveFile* folder : foldersWritten) ReapplyFolderEntry(*folder, JoinLocal(localFolder, folder->filename));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool BlockBackupManager::RestoreOneFile(int32 backupID, const ActiveFile& file, const CStr& localDirectory,
                                        const CStr& localName, bool overwrite) {
  BackupOperationRestore& op = RunningRestore(*this);
  // Every file the restore comes to counts as done for the report, whether
  // it is written, linked, skipped, refused or failed; a failure that ends
  // the restore does not.
  struct CountDone {
    BackupOperationRestore& op;
    bool isFile;
    ~CountDone() {
      if (isFile && std::uncaught_exceptions() == 0) ++op.filesDone;
    }
  } countDone{op, (file.type & kFileTypeDirectory) == 0};
  const CStr target = JoinLocal(localDirectory, localName);
  const int64 start = GetCurrentUnixTime();
  try {
    if (op.IsCancelled()) OV_THROW(xOperationAborted, "Operation aborted");
    if (!IsPlainName(localName)) {
      RefuseEntry(op, target, "the name is not a plain file name");
      return false;
    }
    std::string reason;
    const bool isFolder = (file.type & kFileTypeDirectory) != 0;
    bool prepared = false;
    bool exists = false;
    {
      OwnerWrites writer(fileAccount, target);
      prepared = PrepareConfinedFolder(op.targetFolder, localDirectory, reason);
      // A folder entry is made in place; every other entry goes through a
      // temporary of ours beside it.
      if (prepared && !isFolder) SweepStaleTemporaries(op, localDirectory);
      exists = prepared && EntryExists(target);
    }
    if (!prepared) {
      RefuseEntry(op, target, reason);
      return false;
    }
    if (!overwrite && exists) {
      OV_DEBUG_PRINT(4, "Skipping restore of existing file: %s", static_cast<const char*>(target));
      return false;
    }

    // A folder cannot be a hard link; every other entry with a known
    // identity may be another name of a file restored before.
    const bool linkable = HasDeviceIdentity(file) && !isFolder;
    if (linkable) {
      const CStr previous = backupDB.GetRestorePathFromLog(backupID, file.deviceid, file.devicefileid,
                                                           file.addedinbackupid, file.directoryid, file.filename);
      if (previous.NotEmpty()) {
        OV_DEBUG_PRINT(4, "Hardlink Restoring to Path=%s, PrevPath=%s", static_cast<const char*>(target),
                       static_cast<const char*>(previous));
        try {
          {
            OwnerWrites writer(fileAccount, target);
            UnlinkUTF8(target);
            CreateHardlinkUTF8(target, previous);
          }
          LogRestoreLine(orvaneDisk, op.restoreLogID, 1, target, file.size, 0, start, nullptr);
          return false;
        } catch (OVException& e) {
          if (e.GetCode() != xCreateHardlinkFailed) throw;
          // The first name went to another file system, or to one without
          // hard links: this name gets a copy of its own rather than the
          // restore failing.
          OV_DEBUG_PRINT(3, "Restore: \"%s\" cannot be a hard link of \"%s\" (%s); restoring a copy",
                         static_cast<const char*>(target), static_cast<const char*>(previous),
                         static_cast<const char*>(e.GetErrorDetails()));
        }
      }
    }

    chunkManager.ClearBytesDownloaded();
    OwnedRecords<FileReassemblyInfo> blocks;
    backupDB.GetReassemblyInfoForFileID(file.fileid, &blocks.list);
    CheckVersionRecord(file, blocks.list.GetCount());
    // The blocks read through the pipeline are this file's until it ends,
    // however it ends.
    struct TicketInUse {
      BackupOperationRestore& op;
      ~TicketInUse() { op.SetPipelineTicket(-1); }
    } ticketInUse{op};
    RestoreBlockPipeline* pipeline = op.GetBlockPipeline();
    int64 downloaded = 0;
    if (pipeline != nullptr && !isFolder) {
      int64 stored = 0;
      const std::vector<RestoreBlockPipeline::BlockRef> refs = BlockRefsOf(blocks.list, &stored);
      int64 ticket = -1;
      const auto planned = op.plannedTickets.find(file.fileid);
      if (planned != op.plannedTickets.end()) {
        ticket = planned->second;
        op.plannedTickets.erase(planned);
      } else if (!refs.empty()) {
        ticket = pipeline->AddFile(refs, file.size - file.blockdata.Len());
      }
      if (ticket >= 0) {
        pipeline->DropFilesBefore(ticket);
        op.SetPipelineTicket(ticket);
      }
      // What the file costs is the stored bytes of its blocks, whichever
      // file's download brought them.
      downloaded = stored;
    } else {
      std::vector<int64> chunkIDs;
      for (FileReassemblyInfo* block = blocks.list.GetFirst(); block != nullptr; block = blocks.list.GetNext(block))
        chunkIDs.push_back(block->chunkid);
      chunkManager.EnsureDownloadedChunks(chunkIDs);
      downloaded = chunkManager.GetBytesDownloaded();
    }
    // The bytes to do were counted as data bytes of files; what the file
    // really costs is what was fetched for it.
    op.progressCurrent += downloaded;
    op.progressMax += downloaded - (isFolder ? 0 : DataBytes(file));
    chunkManager.ClearBytesDownloaded();

    OV_DEBUG_PRINT(4, "Restoring to Path=%s, Filename=%s", static_cast<const char*>(localDirectory),
                   static_cast<const char*>(localName));
    // The file-system layer writes the data under a short temporary name
    // of its own beside target and renames it over target only when
    // complete: one step replaces what was there, and a name at the length
    // limit needs no longer one beside it. Only a file that takes another's
    // place needs its data on the disk before the rename; a new one a
    // crash cuts short is written again by the restore that is redone.
    RestoreFileFromChunks(file, target, blocks.list, exists);
    chunkManager.CleanupChunkFiles();

    RestoreCallback source(*this);
    {
      OwnerWrites writer(fileAccount, target);
      FinishRestoredFile(target, source);
    }
    ++op.filesRestored;
    op.bytesRestored += file.size;
    LogRestoreLine(orvaneDisk, op.restoreLogID, 1, target, file.size, file.size, start, nullptr);
    if (linkable) {
      backupDB.AddRestoreLogEntry(backupID, file.deviceid, file.devicefileid, file.addedinbackupid, file.directoryid,
                                  file.filename, target);
    }
    return true;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    if (EndsRestore(e)) throw;
    // This entry alone: reported, counted, and the restore goes on with
    // the next one.
    OV_REPORT_ERROR(3, 1, &e, "Restore: Failed to restore file: %s", static_cast<const char*>(target));
    ++op.errorCount;
    LogRestoreLine(orvaneDisk, op.restoreLogID, 1, target, file.size, 0, start, &e);
    chunkManager.CleanupChunkFiles();
    return false;
  }
}

void BlockBackupManager::ReapplyFolderEntry(const ActiveFile& folder, const CStr& path) {
  try {
    OwnedRecords<FileReassemblyInfo> blocks;
    backupDB.GetReassemblyInfoForFileID(folder.fileid, &blocks.list);
    RestoreFileFromChunks(folder, path, blocks.list, true);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void BlockBackupManager::RestoreFileFromChunks(const ActiveFile& file, const CStr& workPath,
                                               TamberList<FileReassemblyInfo>& blocks, bool replacesFile) {
  BackupOperationRestore& op = RunningRestore(*this);
  RestoreFileList* list = op.GetRestoreList();
  FileSnapshotManager files(false);
  RestoreCallback source(*this);
  // The fallback without metadata is this file's alone: the next file's
  // metadata may well be fine, and a link or a mode lost without need
  // would change what comes back.
  int options = list->restoreOptions | (replacesFile ? 0 : kStreamOptionNoFlush);
  for (;;) {
    try {
      op.StartReading(&chunkManager, &file, &blocks);
      OwnerWrites writer(fileAccount, workPath);
      files.RestoreFile(file.type, workPath, source, options);
      return;
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      if (e.GetCode() == xInvalidFileData && (options & kRestoreOptionNoMetadata) != kRestoreOptionNoMetadata) {
        OV_REPORT_ERROR(3, 1, &e,
                        "An error was encoutered restoring extended filesystem metadata. Retrying restore without "
                        "metadata for \"%s\"",
                        static_cast<const char*>(workPath));
        options |= kRestoreOptionNoMetadata;
        continue;
      }
      // Blocks that give more bytes than the record's size do not belong
      // to it as recorded: no cut of them is known to be the file.
      if (e.GetCode() == xExcessRestoreData) {
        OV_THROW_FORMAT(xDatabaseCorrupt, "The blocks of \"%s\" hold %s bytes more than its recorded size",
                        static_cast<const char*>(file.filename), static_cast<const char*>(e.GetErrorDetails()));
      }
      throw;
    }
  }
}

void BlockBackupManager::RestoreUnlinkedFolders(int32 backupID, const CStr& remoteDirectory,
                                                const CStr& localDirectory, bool overwrite) {
  BackupOperationRestore& op = RunningRestore(*this);
  try {
    const char separator = IsSlashStylePath(remoteDirectory) ? '/' : '\\';
    OwnedRecords<BackupDirectory> below;
    backupDB.DirectoriesBelowPath(remoteDirectory, separator, &below.list);
    std::string base = ToBytes(remoteDirectory);
    if (!base.empty() && base.back() == separator) base.pop_back();
    for (BackupDirectory* folder = below.list.GetFirst(); folder != nullptr; folder = below.list.GetNext(folder)) {
      if (op.foldersWalked.count(folder->directoryid) != 0) continue;
      // A row linked to the folder its path names is sound, only not
      // reached from this top (a top that is not its path's parent row,
      // as "/" is not that of "/home"); any other row is damage.
      const std::string path = ToBytes(folder->path);
      const size_t cut = path.rfind(separator);
      const CStr parent = FromBytes(cut == std::string::npos ? std::string() : path.substr(0, cut));
      if (folder->parentdirectoryid < 0 || folder->parentdirectoryid != backupDB.GetDirectoryID(parent, false))
        ReportMisplacedFolder(op, folder->directoryid, folder->path);
      const std::string rest = ToBytes(folder->path).substr(base.size());
      const int depth = static_cast<int>(std::count(rest.begin(), rest.end(), separator));
      RestoreOneDirectory(backupID, folder->directoryid, remoteDirectory, localDirectory, folder->path, depth,
                          overwrite);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
