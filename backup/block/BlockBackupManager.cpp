#include "backup/block/BlockBackupManager.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/BackupVaultRecords.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBulk.h"
#include "disk/formats/VaultObjectNames.h"
#include "foundation/archive/TamberArkImp.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/TamberPort.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberTime.h"

namespace {

constexpr int64 kSecondsPerCleanupWeek = 604800;

// Holds a list the disk handed over; the list deletes its records.
template <class List>
using OwnedList = std::unique_ptr<List>;

uint32 Now32() { return static_cast<uint32>(GetCurrentUnixTime()); }

// The names in folder; none when it cannot be read. Never throws.
std::vector<std::string> NamesIn(const char* folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
    names.push_back(it->path().filename().string());
  return names;
}

bool IsNumber(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// What follows "<database>." in the names of the files a database transfer
// makes beside it: "<n>" (the compressed upload, the download), "<n>.<n>"
// (the download's expansion) and "<n>-<n>.tmp" (a file on its way to
// deletion).
bool IsTransferFileSuffix(const std::string& rest) {
  constexpr char kTmp[] = ".tmp";
  constexpr size_t kTmpLength = sizeof(kTmp) - 1;
  if (rest.size() > kTmpLength && rest.compare(rest.size() - kTmpLength, kTmpLength, kTmp) == 0) {
    const std::string stem = rest.substr(0, rest.size() - kTmpLength);
    const size_t dash = stem.find('-');
    return dash != std::string::npos && IsNumber(stem.substr(0, dash)) && IsNumber(stem.substr(dash + 1));
  }
  const size_t dot = rest.find('.');
  if (dot == std::string::npos) return IsNumber(rest);
  return IsNumber(rest.substr(0, dot)) && IsNumber(rest.substr(dot + 1));
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------

BlockBackupManager::BlockBackupManager()
    : AsyncThread("BlockBackupManager"), backupConstants(&backupConstantsV2), lastActivityTime(GetCurrentUnixTime()) {
  chunkManager.SetDatabase(&backupDB);
  SemaphoreInit(operationSemaphore, 0);
}

BlockBackupManager::~BlockBackupManager() {
  Shutdown();
  CloseLocalBackupDB();
  DetachGarbageCollectionHelper();
  SemaphoreDestroy(operationSemaphore);
}

// ---- Queue and thread ------------------------------------------------------------------------

int BlockBackupManager::QueueOperation(BackupOperation* op, bool atFront) {
  const int id = op->GetOperationID();
  if (atFront) {
    operationQueue.AddHead(op);
  } else {
    operationQueue.AddTail(op);
  }
  SemaphorePost(operationSemaphore, 1);
  // Not started in the constructor: the executors are virtual, and an object
  // of a derived class is whole only once its own constructor has returned.
  // A worker started earlier would dispatch through it while its vtable
  // pointer is still being written.
  std::call_once(workerStart, [this] { StartAsyncThread(true); });
  return id;
}

int BlockBackupManager::QueueBackup(BackupJobConfig* job) {
  return QueueOperation(new BackupOperationRunBackup(job), false);
}

int BlockBackupManager::QueueBackupSearch(BackupJobConfig* job, BackupJobEvents* receiver, int32 notifyValue) {
  return QueueOperation(new BackupOperationRunBackupSearch(job, receiver, notifyValue), false);
}

int BlockBackupManager::QueueGarbageCollection(ConfigList<BackupJobConfig>* jobs) {
  garbageCollectionNeeded = false;
  return QueueOperation(new BackupOperationGarbageCollection(jobs, false), false);
}

int BlockBackupManager::QueueOptimization(ConfigList<BackupJobConfig>* jobs) {
  garbageCollectionNeeded = false;
  return QueueOperation(new BackupOperationGarbageCollection(jobs, true), false);
}

int BlockBackupManager::ExecuteAsyncThread() {
  while (!IsStopRequested()) {
    SemaphoreWait(operationSemaphore);
    if (IsStopRequested()) break;
    BackupOperation* op;
    {
      // Taken and marked running in one step, so that an operation is always
      // either queued or active for IsIdle.
      TAutoLock hold(&operationLock);
      op = operationQueue.RemoveHead();
      if (op == nullptr) continue;
      lastActivityTime = GetCurrentUnixTime();
      activeOperation = op;
    }
    struct Finish {
      BlockBackupManager* self;
      BackupOperation* op;
      ~Finish() {
        {
          TAutoLock hold(&self->operationLock);
          self->activeOperation = nullptr;
        }
        delete op;
        self->lastActivityTime = GetCurrentUnixTime();
        std::lock_guard<std::mutex> idle(self->idleLock);
        self->idleChanged.notify_all();
      }
    } finish{this, op};
    // The kind is checked with the type: an operation whose type names an
    // executor it was not made for is dropped like an unknown one.
    switch (op->GetType()) {
      case kOpBackupSearch:
        if (auto* search = dynamic_cast<BackupOperationRunBackupSearch*>(op)) ExecuteBackupSearch(search);
        break;
      case kOpBackupCleanup:
        if (auto* collection = dynamic_cast<BackupOperationGarbageCollection*>(op))
          ExecuteGarbageCollection(collection);
        break;
      case kOpRestore:
        if (auto* restore = dynamic_cast<BackupOperationRestore*>(op)) ExecuteRestore(restore);
        break;
      case kOpOpenBackupDB:
        if (auto* download = dynamic_cast<BackupOperationDownloadBackupDB*>(op))
          ExecuteDownloadAndOpenDatabase(download);
        break;
      case kOpBlockBackup:
        if (auto* run = dynamic_cast<BackupOperationRunBackup*>(op)) ExecuteBackup(run);
        break;
      case kOpVerifyDB:
        if (auto* verify = dynamic_cast<BackupOperationVerifiyBackupDB*>(op)) ExecuteVerifyDatabase(verify);
        break;
      default:
        break;
    }
  }
  return 0;
}

void BlockBackupManager::RequestStop() {
  // A stop asked for before the worker started holds: none starts now, and
  // an operation queued later waits for Shutdown to delete it.
  std::call_once(workerStart, [] {});
  {
    TAutoLock hold(&operationLock);
    if (activeOperation != nullptr) activeOperation->SetCancelledFlag();
  }
  AsyncThread::RequestStop();
  SemaphorePost(operationSemaphore, 1);
}

void BlockBackupManager::Shutdown() {
  {
    TAutoLock hold(&statusQueryLock);
    if (statusQueryRunning) backupDB.Interrupt();
    JoinStatusQuery();
  }
  RequestStop();
  CancelActiveOperation();
  JoinThread();
  operationQueue.RemoveAll(true);
}

// ---- Statistics ------------------------------------------------------------------------------

bool BlockBackupManager::QueryBackupStatusAsync(bool start, BackupStats* stats) {
  TAutoLock hold(&statusQueryLock);
  if (start) {
    if (statusQueryRunning) return false;
    JoinStatusQuery();
    statusQueryRunning = true;
    if (StartThreadHelper("backupStatusQueryThread", &statusQueryThread, nullptr, &BlockBackupManager::StatusQueryMain,
                          this) != 0) {
      statusQueryRunning = false;
    } else {
      statusQueryJoinable = true;
    }
    return false;
  }
  if (statusQueryRunning) return false;
  JoinStatusQuery();
  if (stats != nullptr) *stats = backupStats;
  return true;
}

int BlockBackupManager::StatusQueryMain(void* data) {
  BlockBackupManager* self = static_cast<BlockBackupManager*>(data);
  try {
    BackupStats result;
    self->backupDB.GetBackupStats(&result);
    self->backupStats = result;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "An error occurred while querying Backup Vault stats");
  }
  self->statusQueryRunning = false;
  return 0;
}

void BlockBackupManager::JoinStatusQuery() {
  if (!statusQueryJoinable) return;
  port::JoinThread(statusQueryThread);
  statusQueryJoinable = false;
}

// ---- ManagerTask -----------------------------------------------------------------------------

void BlockBackupManager::CancelActiveOperation() {
  TAutoLock hold(&operationLock);
  if (activeOperation != nullptr) activeOperation->Cancel();
}

bool BlockBackupManager::IsActive() {
  TAutoLock hold(&operationLock);
  return activeOperation != nullptr;
}

bool BlockBackupManager::IsIdle() {
  TAutoLock hold(&operationLock);
  return activeOperation == nullptr && operationQueue.GetCount() == 0;
}

void BlockBackupManager::WaitUntilIdle() {
  std::unique_lock<std::mutex> idle(idleLock);
  // The bounded wait only covers a worker that stopped with operations
  // still queued; every operation's end wakes it at once.
  while (!IsIdle()) idleChanged.wait_for(idle, std::chrono::seconds(1));
}

void BlockBackupManager::GetActiveOperationReport(OperationReport& report) {
  TAutoLock hold(&operationLock);
  if (activeOperation != nullptr) activeOperation->AddToReport(report);
}

void BlockBackupManager::GetPendingOperationReport(OperationReport& report) {
  for (BackupOperation* op = operationQueue.GetFirst(); op != nullptr; op = operationQueue.GetNext(op))
    op->AddToReport(report);
}

int BlockBackupManager::GetActiveOperationID() {
  TAutoLock hold(&operationLock);
  return activeOperation != nullptr ? activeOperation->GetOperationID() : -1;
}

bool BlockBackupManager::RunsOperation(int operationID) {
  TAutoLock hold(&operationLock);
  return activeOperation != nullptr && activeOperation->HasShownID(operationID);
}

int64 BlockBackupManager::GetIdleTime(int64 now) {
  if (IsActive()) return 0;
  return now - lastActivityTime.load();
}

BackupOperation* BlockBackupManager::CurrentBackupOperation() {
  OV_ASSERT(activeOperation != NULL);
  return activeOperation;
}

BackupOperation* BlockBackupManager::CurrentRestoreOperation() {
  OV_ASSERT(activeOperation != NULL);
  return activeOperation;
}

// ---- Opening and ownership -------------------------------------------------------------------

void BlockBackupManager::OpenBackup(OrvaneBulk* disk, const char* vaultGUID, int openType) {
  lastActivityTime = GetCurrentUnixTime();
  try {
    backupGUID = vaultGUID != nullptr ? vaultGUID : "";
    OV_ASSERT(!backupGUID.IsEmpty());
    OV_ASSERT(disk != NULL);
    VaultObjectNames::RequireLocalFileName(backupGUID, "database");
    AttachGarbageCollectionHelper(disk);
    orvaneDisk = disk;
    bucketID = disk->GetBucketConfig() != nullptr ? disk->GetBucketConfig()->bucketID.GetValue() : 0;
    chunkManager.SetDisk(disk);
    chunkManager.SetVaultGUID(backupGUID);
    if (openType == kOpenCreate) {
      orvaneDisk->WriteBackupDatabase(backupGUID, 0, 0, false, 0, nullptr, nullptr, 0);
      GlobalConfig* global = Global();
      orvaneDisk->WriteBackupInfo(backupGUID, global->configGUID.GetValue(), GetMachineKey(),
                                  global->computerName.GetValue(), static_cast<int>(GetCurrentUnixTime()), nullptr,
                                  nullptr, nullptr);
      DeleteLocalBackupDB();
      OpenLocalBackupDB();
      RaiseNewestIndex(0);
      databaseChecked = true;
      databaseStatus = 100;
    } else {
      if (openType == kOpenTakeOver || openType == kOpenOwnedOnly) CheckVaultOwnership(openType == kOpenTakeOver);
      RemoveStaleTransferFiles();
      OpenNewestLocalBackupDB();
    }
  } catch (OVException& e) {
    databaseStatus = -1;
    OV_RETHROW(e);
  }
}

GlobalConfig* BlockBackupManager::Global() const {
  OV_ASSERT(orvaneDisk != NULL);
  BucketConfig* config = orvaneDisk->GetBucketConfig();
  OV_ASSERT(config != NULL && config->GetOwner() != NULL);
  return config->GetOwner();
}

void BlockBackupManager::CheckVaultOwnership(bool takeOver) {
  OV_ASSERT(!backupGUID.IsEmpty());
  OV_ASSERT(orvaneDisk != NULL);
  OwnedList<BackupVaultInfoList> vaults;
  BackupVaultInfo* found = nullptr;
  const auto listsTheVault = [&] {
    vaults.reset(orvaneDisk->GetBackupVaultList());
    found = nullptr;
    if (vaults == nullptr) return false;
    for (BackupVaultInfo* v = vaults->GetFirst(); v != nullptr; v = vaults->GetNext(v)) {
      if (v->backupGUID == backupGUID) {
        found = v;
        vaults->EndIteration();
        break;
      }
    }
    return found != nullptr;
  };
  // The first run after a vault is created checks a name written a moment
  // ago, and a Swift-style store may answer a listing from before that
  // write; a vault that is really gone costs only the wait.
  if (!ListedWithinConfirmWait(listsTheVault) && !listsTheVault()) {
    OV_THROW(xMissingBackupVault, "The configured Backup Vault was not found");
  }
  GlobalConfig* global = Global();
  const CStr machineKey = GetMachineKey();
  const bool foreign = !(found->configGUID == global->configGUID.GetValue()) || !(found->machineID == machineKey);
  if (!foreign) return;
  if (!takeOver) OV_THROW(xBackupVaultMismatch, "The configured Backup Vault is being used by a different computer");
  orvaneDisk->WriteBackupInfo(backupGUID, global->configGUID.GetValue(), machineKey, global->computerName.GetValue(),
                              found->timeStamp, found->configGUID, found->machineID, found->computerName);
}

void BlockBackupManager::RaiseNewestIndex(int32 index) {
  int known = newestDatabaseIndex.load();
  while (index > known && !newestDatabaseIndex.compare_exchange_weak(known, index)) {
  }
}

// ---- Local files -----------------------------------------------------------------------------

CStr BlockBackupManager::GetLocalBackupDBPath() const {
  return CStr::FromFormat("%s%s-backup.db", static_cast<const char*>(CachePath()),
                          static_cast<const char*>(backupGUID));
}

CStr BlockBackupManager::GetLocalSearchDBPath() const {
  return CStr::FromFormat("%s%s-search.db", static_cast<const char*>(CachePath()),
                          static_cast<const char*>(backupGUID));
}

CStr BlockBackupManager::CachePath() const {
  OV_ASSERT(orvaneDisk != NULL && orvaneDisk->GetBucketConfig() != NULL);
  return orvaneDisk->GetBucketConfig()->GetCachePath();
}

int64 BlockBackupManager::GetCurrentCleanupWeek() const {
  return (GetCurrentUnixTime() + gcOffset) / kSecondsPerCleanupWeek;
}

void BlockBackupManager::OpenLocalBackupDB() {
  OV_ASSERT(!backupDB.IsOpen());
  const CStr path = GetLocalBackupDBPath();
  backupDB.Open(path);
  backupState = bsIdle;
  try {
    gcOffset = static_cast<int>(backupDB.GetIntKeyValue("gcoffset", -1));
    if (gcOffset == -1) {
      gcOffset = static_cast<int>(RandomUInt32() % kSecondsPerCleanupWeek);
      backupDB.SetIntKeyValue("gcoffset", gcOffset);
    }
    // After the vault's offset is known: a rollback dates the collection it
    // makes due in the vault's own cleanup weeks, not in those of an offset
    // this process has not read yet.
    int32 incomplete = 0;
    while (backupDB.CheckIncompleteBackup(&incomplete)) RollbackFailedBackup(incomplete);
    lastGCIndex = static_cast<int>(backupDB.GetIntKeyValue("lastgcindex", 0));
    if (lastGCIndex == 0) {
      lastGCIndex = static_cast<int>(GetCurrentCleanupWeek());
      backupDB.SetIntKeyValue("lastgcindex", lastGCIndex);
    }

    int64 version = backupDB.GetIntKeyValue("constantsversion", 0);
    if (version == 0) {
      version = 2;
      backupDB.SetIntKeyValue("constantsversion", version);
    } else if (version == 1 || version == 2) {
      const BlockBackupConstants& current =
          version == 1 ? static_cast<const BlockBackupConstants&>(backupConstantsV1) : backupConstantsV2;
      const int64 dbSize = GetFileSizeUTF8(path);
      // A database its archive format cannot hold moves on to the format
      // with the largest limit.
      if (dbSize >= current.GetMaxDbSizeSupported()) {
        OV_ASSERT(dbSize < backupConstantsV3.GetMaxDbSizeSupported());
        version = 3;
        backupDB.SetIntKeyValue("constantsversion", version);
      }
    }
    backupConstants = version == 1   ? static_cast<const BlockBackupConstants*>(&backupConstantsV1)
                      : version == 2 ? static_cast<const BlockBackupConstants*>(&backupConstantsV2)
                                     : static_cast<const BlockBackupConstants*>(&backupConstantsV3);
  } catch (OVException& e) {
    // A half-prepared database is not left open: the caller's recovery
    // reopens it from the start.
    CloseLocalBackupDB();
    OV_RETHROW(e);
  }
}

void BlockBackupManager::RollbackFailedBackup(int32 backupID) {
  TAutoLock hold(&backupDB);
  backupDB.BeginTransaction();
  try {
    backupDB.UpdateBackupState(backupID, 2);
    backupDB.StartFileBlockCleanup();
    backupDB.UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(backupID);
    backupDB.FileBlockCleanupForAbortedBackup(backupID);
    backupDB.DeleteFilesForAbortedBackup(backupID);
    backupDB.FinishFileBlockCleanup();
    // A collection becomes due: it removes the chunks the rolled-back run
    // uploaded.
    lastGCIndex = static_cast<int>(GetCurrentCleanupWeek() - 1);
    backupDB.SetIntKeyValue("lastgcindex", lastGCIndex);
    backupDB.CommitTransaction();
  } catch (OVException& e) {
    backupDB.RollbackTransaction();
    OV_RETHROW(e);
  }
}

void BlockBackupManager::CloseLocalBackupDB() {
  backupDB.Close();
  backupState = bsClosed;
}

void BlockBackupManager::OpenNewestLocalBackupDB() {
  int32 newest = -1;
  {
    OwnedList<BackupDatabaseInfoList> copies(orvaneDisk->GetBackupDatabases(backupGUID));
    if (copies != nullptr) {
      for (BackupDatabaseInfo* c = copies->GetFirst(); c != nullptr; c = copies->GetNext(c))
        newest = std::max(newest, c->backupID);
    }
  }
  RaiseNewestIndex(newest);
  databaseChecked = false;
  int32 local = 0;
  try {
    OpenLocalBackupDB();
    local = backupDB.GetLastBackupID();
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    CloseLocalBackupDB();
    // The local file may hold backups no copy in the vault has yet: only a
    // file whose own bytes show damage gives way to a copy. A full disk, an
    // I/O error, missing rights, no descriptor left or another holder's lock
    // passes; the file stays for the next attempt.
    if (!BaseDB::FileShowsDamage(GetLocalBackupDBPath())) {
      OV_REPORT_ERROR(3, 2, &e,
                      "Could not open the local backup vault database. It is kept as it is and opened again at the "
                      "next attempt.");
      OV_RETHROW(e);
    }
    SetAsideDamagedLocalBackupDB(&e, "Failed to open local copy of backup database. Attempting to redownload.", newest);
    return;
  }
  if (local < newest) {
    CloseLocalBackupDB();
    DeleteLocalBackupDB();
    QueueOperation(new BackupOperationDownloadBackupDB(newest), true);
    return;
  }
  databaseStatus = 50;
  QueueOperation(new BackupOperationVerifiyBackupDB(newest), true);
}

void BlockBackupManager::SetAsideDamagedLocalBackupDB(OVException* cause, const char* reportText, int32 copyIndex) {
  OV_REPORT_ERROR(3, 1, cause, "%s", reportText);
  const CStr note = ReportBackupsOnlyLocalKnew(copyIndex);
  MarkLocalBackupDBBad();
  QueueOperation(new BackupOperationDownloadBackupDB(copyIndex, note), true);
}

CStr BlockBackupManager::ReportBackupsOnlyLocalKnew(int32 copyIndex) {
  // What the damaged file still tells of backups the vault's copy does not
  // hold: those go with it, and the user must hear of it.
  CStr note;
  std::vector<int32> lost;
  const bool readable = BackupDB::ReadCompleteBackupsAfter(GetLocalBackupDBPath(), copyIndex, &lost);
  if (!lost.empty()) {
    CStr ids;
    for (int32 id : lost) ids += CStr::FromFormat(ids.IsEmpty() ? "%d" : ", %d", id);
    note = CStr::FromFormat(
        "The local backup database was damaged; backups %s were recorded only there and are lost. The vault goes "
        "back to its copy %d.",
        static_cast<const char*>(ids), copyIndex);
  } else if (!readable) {
    note = CStr::FromFormat(
        "The local backup database was damaged and could not be read; backups made after the vault's copy %d may "
        "be lost.",
        copyIndex);
  }
  if (note.NotEmpty()) OV_REPORT_ERROR(3, 2, nullptr, "%s", static_cast<const char*>(note));
  return note;
}

void BlockBackupManager::LeaveLocalBackupDBUnchecked() {
  // Neither damaged nor sound as far as anyone knows: the file stays as it
  // is, closed, and the next opening checks it again. Nothing uploads it or
  // thins the vault's copies on its word meanwhile.
  databaseChecked = false;
  CloseLocalBackupDB();
  databaseStatus = 0;
}

void BlockBackupManager::RemoveStaleTransferFiles() {
  // Compressed uploads, downloads and their expansions carry the database's
  // name and a number; a process killed during a transfer leaves them
  // behind, and none is in use while the vault is being opened. The files
  // set aside as damaged and rejected downloads stay: they are evidence.
  const CStr folder = CachePath();
  const std::string base = std::string(backupGUID) + "-backup.db.";
  for (const std::string& name : NamesIn(folder)) {
    if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
    if (!IsTransferFileSuffix(name.substr(base.size()))) continue;
    OV_DEBUG_PRINT(4, "Removing a backup database transfer file left by an earlier run: %s", name.c_str());
    UnlinkUTF8((std::string(folder) + name).c_str());
  }
}

void BlockBackupManager::RemoveOldSetAsideDatabases() {
  const CStr folder = CachePath();
  const std::string base = std::string(backupGUID) + "-backup.db.";
  std::vector<std::pair<uint64, std::string>> setAside;
  for (const std::string& name : NamesIn(folder)) {
    if (name.size() <= base.size() + 4 || name.compare(0, base.size(), base) != 0 ||
        name.compare(name.size() - 4, 4, "-bad") != 0)
      continue;
    const std::string stamp = name.substr(base.size(), name.size() - base.size() - 4);
    if (!IsNumber(stamp)) continue;
    setAside.emplace_back(std::stoull(stamp), std::string(folder) + name);
  }
  if (setAside.size() <= static_cast<size_t>(kKeptSetAsideDatabases)) return;
  // Oldest first: the newest few stay for a look.
  std::sort(setAside.begin(), setAside.end());
  for (size_t i = 0; i + kKeptSetAsideDatabases < setAside.size(); ++i) {
    OV_DEBUG_PRINT(4, "Removing an old damaged backup database: %s", setAside[i].second.c_str());
    UnlinkUTF8(setAside[i].second.c_str());
  }
}

bool BlockBackupManager::RemoveFileByRename(const char* path) {
  // Renamed first, so that a file another program still holds open never
  // stays under the database's name.
  const CStr temporary = CStr::FromFormat("%s.%u-%u.tmp", path, RandomUInt32(), Now32());
  if (RenameUTF8(path, temporary) != 0) {
    const int error = errno;
    if (!FileExistsUTF8(path)) return true;
    OV_DEBUG_PRINT(4, "Could not rename before delete from \"%s\" to \"%s\" (%d)", path,
                   static_cast<const char*>(temporary), error);
    return false;
  }
  return UnlinkUTF8(temporary) == 0;
}

void BlockBackupManager::RemoveJournalFiles(const CStr& databasePath) {
  RemoveFileByRename(CStr::FromFormat("%s-journal", static_cast<const char*>(databasePath)));
}

void BlockBackupManager::DeleteLocalBackupDB() {
  const CStr path = GetLocalBackupDBPath();
  if (!RemoveFileByRename(path)) OV_THROW(xFileDeleteFailed, "Could not remove backup DB");
  RemoveJournalFiles(path);
}

void BlockBackupManager::DeleteBackupSearchDB() {
  const CStr path = GetLocalSearchDBPath();
  if (!RemoveFileByRename(path)) OV_THROW(xFileDeleteFailed, "Could not reset backup search DB");
  RemoveJournalFiles(path);
}

void BlockBackupManager::MarkLocalBackupDBBad() {
  const CStr path = GetLocalBackupDBPath();
  // A name of its own even when two files are set aside within a second:
  // the rename would otherwise replace the earlier one.
  uint32 stamp = Now32();
  CStr setAside = CStr::FromFormat("%s.%u-bad", static_cast<const char*>(path), stamp);
  while (FileExistsUTF8(setAside)) setAside = CStr::FromFormat("%s.%u-bad", static_cast<const char*>(path), ++stamp);
  RenameUTF8(path, setAside);
  RemoveFileByRename(path);
  RemoveOldSetAsideDatabases();
}

// ---- Download and verification ---------------------------------------------------------------

namespace {

struct DownloadContext {
  FILE* file;
  CStr path;
  BackupOperationDownloadBackupDB* op;
  std::atomic<int>* status;
};

}  // namespace

void BlockBackupManager::OnBackupDatabaseData(const char* data, int length, void* context) {
  DownloadContext* c = static_cast<DownloadContext*>(context);
  const int64 received = c->op->received.load() + length;
  c->op->received = received;
  const int64 size = c->op->objectSize.load();
  if (size > 0) c->status->store(static_cast<int>(std::min<int64>(received * 100 / size, 99)));
  if (std::fwrite(data, 1, static_cast<size_t>(length), c->file) != static_cast<size_t>(length)) {
    const int error = errno;
    OV_THROW_FORMAT(xFileWriteFailed, "Failed to write to local backup database %s (%d)",
                    static_cast<const char*>(GetSystemErrorText(error)), error);
  }
  if (c->op->IsCancelled()) OV_THROW(xOperationAborted, "Operation aborted");
}

void BlockBackupManager::ExecuteDownloadAndOpenDatabase(BackupOperationDownloadBackupDB* op) {
  OV_DEBUG_PRINT(4, "Verifying Backup Database as the latest version");
  const CStr dbPath = GetLocalBackupDBPath();
  const CStr downloadPath = CStr::FromFormat("%s.%u", static_cast<const char*>(dbPath), Now32());
  try {
    // The progress is that of the whole copy, whatever number of objects
    // holds it.
    {
      OwnedList<BackupDatabaseInfoList> copies(orvaneDisk->GetBackupDatabases(backupGUID));
      if (copies != nullptr) {
        for (BackupDatabaseInfo* c = copies->GetFirst(); c != nullptr; c = copies->GetNext(c))
          if (c->backupID == op->GetIndex()) op->objectSize = c->size;
      }
    }
    DownloadContext context{nullptr, downloadPath, op, &databaseStatus};
    context.file = port::OpenPrivateStream(downloadPath, "wb");
    if (context.file == nullptr) {
      const int error = errno;
      OV_THROW_FORMAT(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)",
                      static_cast<const char*>(downloadPath), static_cast<const char*>(GetSystemErrorText(error)),
                      error);
    }
    op->SetProgressCounters(&op->received, &op->objectSize);
    try {
      orvaneDisk->ReadBackupDatabase(backupGUID, op->GetIndex(), false, &BlockBackupManager::OnBackupDatabaseData,
                                     &context, 0);
    } catch (OVException& e) {
      std::fclose(context.file);
      op->SetProgressCounters(nullptr, nullptr);
      OV_RETHROW(e);
    }
    const bool closed = std::fclose(context.file) == 0;
    op->SetProgressCounters(nullptr, nullptr);
    if (!closed) {
      const int error = errno;
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to write to local backup database %s (%d)",
                      static_cast<const char*>(GetSystemErrorText(error)), error);
    }

    CStr plainPath;
    try {
      plainPath = DecompressBackupDatabase(downloadPath);
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      if (e.FindCode(xLowDiskSpace) != nullptr) {
        // The copy may be sound: it stays in the vault for the next open.
        UnlinkUTF8(downloadPath);
        OV_REPORT_ERROR(3, 2, &e, "Could not open the backup vault: too little free disk space to expand its database.");
        databaseStatus = -1;
        return;
      }
      RenameUTF8(downloadPath, CStr::FromFormat("%s-bad-archive", static_cast<const char*>(downloadPath)));
      if (CanRevertBackup(backupGUID, op->GetIndex())) {
        OV_REPORT_ERROR(3, 2, &e,
                        "Could not open the backup vault. Some of the data in the vault was invalid. Attempting "
                        "to repair the data by reverting to a previous vault snapshot.");
        RevertToPreviousCopy(op->GetIndex());
      } else {
        OV_REPORT_ERROR(3, 2, &e,
                        "Could not open the backup vault. Some of the data in the vault was invalid, and could "
                        "not be automatically repaired.");
      }
      databaseStatus = -1;
      return;
    }

    UnlinkUTF8(downloadPath);
    if (FileExistsUTF8(dbPath)) RemoveFileByRename(dbPath);
    if (RenameUTF8(plainPath, dbPath) != 0 || !FileExistsUTF8(dbPath)) {
      UnlinkUTF8(plainPath);
      OV_THROW_FORMAT(xOverwriteFailed, "Failed to rename backup database to final name (file in use?): %s",
                      static_cast<const char*>(dbPath));
    }

    VerifyUncompressedBackupDB(op);
    OpenLocalBackupDB();
    if (backupDB.GetLastBackupID() < op->GetIndex() && !backupDB.HasBackupHistory() && !backupDB.HasFiles()) {
      CloseLocalBackupDB();
      MarkLocalBackupDBBad();
      RevertToPreviousCopy(op->GetIndex());
      OV_THROW(xBackupDatabaseIntegrityCheck,
               "Failed to open most recent copy of the backup database - reverting to a previous version");
    }
    databaseChecked = true;
    databaseStatus = 100;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    if (e.FindCode(xOperationAborted) == nullptr)
      OV_REPORT_ERROR(3, 2, &e, "Could not download and open the backup vault database");
    UnlinkUTF8(downloadPath);
    databaseStatus = -1;
  }
}

void BlockBackupManager::RevertToPreviousCopy(int32 index) {
  RemoveFileByRename(GetLocalBackupDBPath());
  orvaneDisk->DeleteBackupDatabase(backupGUID, index, 0);
  OpenNewestLocalBackupDB();
}

void BlockBackupManager::VerifyUncompressedBackupDB(BackupOperationDownloadBackupDB* op) {
  CStr checkText;
  bool passed = false;
  try {
    backupDB.Open(GetLocalBackupDBPath());
    passed = backupDB.QuickCheck(&checkText);
  } catch (OVException& e) {
    checkText = e.GetErrorDetails();
  }
  backupDB.Close();
  if (passed) return;
  if (CanRevertBackup(backupGUID, op->GetIndex())) {
    MarkLocalBackupDBBad();
    RevertToPreviousCopy(op->GetIndex());
    OV_THROW_FORMAT(xBackupDatabaseIntegrityCheck,
                    "Local backup database failed an integrity check. Attempting to revert to a previous version. %s",
                    static_cast<const char*>(checkText));
  }
  OV_THROW_FORMAT(xBackupDatabaseIntegrityCheck,
                  "Local backup database failed an integrity check and could not be reverted to a previous version. %s",
                  static_cast<const char*>(checkText));
}

void BlockBackupManager::ExecuteVerifyDatabase(BackupOperationVerifiyBackupDB* op) {
  const int64 started = GetCurrentUnixTime();
  {
    TAutoLock hold(&operationLock);
    op->SetDatabase(&backupDB);
  }
  // The worker thread runs below normal priority for its whole life, so
  // the check already yields to the rest of the system.
  CStr checkText;
  bool passed = false;
  std::unique_ptr<OVException> unfinished;
  try {
    passed = backupDB.QuickCheck(&checkText);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    unfinished.reset(e.Clone());
  }
  {
    TAutoLock hold(&operationLock);
    op->SetDatabase(nullptr);
  }
  if (passed) {
    OV_DEBUG_PRINT(4, "DB verify time: %d", static_cast<int>(GetCurrentUnixTime() - started));
    databaseChecked = true;
    databaseStatus = 100;
    UploadNewerLocalBackupDB();
    return;
  }
  // The file is looked at apart from this connection, which holds it
  // exclusively.
  CloseLocalBackupDB();
  // A check cut short by a cancel found nothing either way, and neither did
  // one that could not run to its end for a reason of the system.
  if (op->IsCancelled() || (unfinished != nullptr && !BaseDB::FileShowsDamage(GetLocalBackupDBPath()))) {
    if (unfinished != nullptr && !op->IsCancelled())
      OV_REPORT_ERROR(3, 2, unfinished.get(),
                      "The local backup vault database could not be checked. It is kept and checked again at the "
                      "next opening.");
    LeaveLocalBackupDBUnchecked();
    return;
  }
  try {
    if (unfinished != nullptr) OV_RETHROW(*unfinished);
    OV_THROW_FORMAT(xBackupDatabaseIntegrityCheck,
                    "Local backup database failed integrity check. Reverting to previous backup database. %s",
                    static_cast<const char*>(checkText));
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    SetAsideDamagedLocalBackupDB(&e, "Failed to open local copy of backup database - downloading previous version",
                                 op->GetIndex());
  }
}

void BlockBackupManager::UploadNewerLocalBackupDB() {
  // Backups committed here whose copy never reached the vault (the process
  // ended before the upload) go up now rather than wait for the next run:
  // until then the local file is their only record.
  int32 local = 0;
  try {
    local = backupDB.GetLastBackupID();
    // A database without a backup adds nothing to the vault's copies (and
    // would not pass the upload's own check).
    if (local <= 0 || local <= newestDatabaseIndex.load() || !backupDB.HasBackupHistory()) return;
    OV_DEBUG_PRINT(3, "Backup Vault: the local database (backup %d) is newer than the vault's newest copy (%d)",
                   static_cast<int>(local), newestDatabaseIndex.load());
    UploadBackupDatabase(local, 0);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // The local file stays complete and the next run uploads it.
    if (e.FindCode(xOperationAborted) == nullptr)
      OV_REPORT_ERROR(3, 2, &e, "Could not upload the backup vault database");
  }
}

bool BlockBackupManager::CanRevertBackup(const char* vault, int32 index) {
  OV_ASSERT(orvaneDisk != NULL);
  OwnedList<BackupDatabaseInfoList> copies(orvaneDisk->GetBackupDatabases(vault));
  OwnedList<BackupGCJournalInfoList> journals(orvaneDisk->GetBackupGCJournals(vault));
  if (copies != nullptr && copies->GetCount() == 2) {
    // The vault's only real copy may go: the empty start copy remains.
    BackupDatabaseInfo* lowest = nullptr;
    for (BackupDatabaseInfo* c = copies->GetFirst(); c != nullptr; c = copies->GetNext(c))
      if (lowest == nullptr || c->backupID < lowest->backupID) lowest = c;
    if (lowest->backupID == 0 && lowest->size == 0) return true;
  }
  if (journals == nullptr || journals->GetCount() == 0) return false;
  bool journalOfIndex = false;
  for (BackupGCJournalInfo* j = journals->GetFirst(); j != nullptr; j = journals->GetNext(j))
    if (j->vaultGUID == vault && j->backupID == index) journalOfIndex = true;
  return !journalOfIndex;
}

// ---- Upload ----------------------------------------------------------------------------------

namespace {

struct UploadContext {
  FILE* file;
  BackupOperation* op;
  std::atomic<int64>* sent;
};

}  // namespace

bool BlockBackupManager::OnReadBackupDatabase(char* buffer, int* length, int capacity, void* context) {
  UploadContext* c = static_cast<UploadContext*>(context);
  const size_t n = std::fread(buffer, 1, static_cast<size_t>(capacity), c->file);
  *length = static_cast<int>(n);
  *c->sent += static_cast<int64>(n);
  if (c->op->IsCancelled()) OV_THROW(xOperationAborted, "Operation aborted");
  return n > 0;
}

int64 BlockBackupManager::UploadBackupDatabase(int32 newIndex, int32 backupLogID) {
  BackupOperation* op = CurrentBackupOperation();
  const CStr dbPath = GetLocalBackupDBPath();
  // Every way out of here has reopened the database or handed it to the
  // recovery the worker queued.
  struct HeldClosed {
    std::atomic<bool>& flag;
    explicit HeldClosed(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~HeldClosed() { flag = false; }
  } held(uploadHoldsDatabase);
  CloseLocalBackupDB();
  if (!FileExistsUTF8(dbPath)) {
    OpenNewestLocalBackupDB();
    OV_THROW(xBackupDatabaseIntegrityCheck,
             "Local backup database was deleted outside the program. Reverting to previous backup database.");
  }
  OpenLocalBackupDB();
  op->SetType(kOpVerifyDB);
  op->SetProgressCounters(nullptr, nullptr);
  CStr checkText;
  bool usable = false;
  std::unique_ptr<OVException> unfinished;
  try {
    usable = backupDB.QuickCheck(&checkText) && backupDB.HasBackupHistory();
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    checkText = e.GetErrorDetails();
    unfinished.reset(e.Clone());
  }
  if (!usable) {
    // Looked at apart from this connection, which holds the file
    // exclusively.
    CloseLocalBackupDB();
    if (op->IsCancelled() || (unfinished != nullptr && !BaseDB::FileShowsDamage(dbPath))) {
      // Not checked to its end: nothing is uploaded, and the file, which
      // holds the backup just committed, stays as it is.
      OpenLocalBackupDB();
      if (unfinished != nullptr) OV_RETHROW(*unfinished);
      OV_THROW(xOperationAborted, "Operation aborted");
    }
    ReportBackupsOnlyLocalKnew(newestDatabaseIndex.load());
    MarkLocalBackupDBBad();
    OpenNewestLocalBackupDB();
    OV_THROW_FORMAT(xBackupDatabaseIntegrityCheck,
                    "Local backup database failed integrity check. Reverting to previous backup database. %s",
                    static_cast<const char*>(checkText));
  }
  databaseChecked = true;
  CloseLocalBackupDB();

  int64 uploaded = 0;
  CStr archivePath;
  FILE* archive = nullptr;
  std::atomic<int64>& progress = databaseProgress;
  std::atomic<int64>& progressMax = databaseProgressMax;
  progress = 0;
  auto cleanUp = [&] {
    op->SetProgressCounters(nullptr, nullptr);
    if (archive != nullptr) std::fclose(archive);
    archive = nullptr;
    if (archivePath.NotEmpty()) UnlinkUTF8(archivePath);
  };
  try {
    progressMax = GetFileSizeUTF8(dbPath);
    op->SetType(kOpCompressBackupDB);
    op->SetProgressCounters(&progress, &progressMax);
    int64 compressed = 0;
    archivePath = CompressBackupDatabase(dbPath, compressed);
    progress = compressed;

    op->SetType(kOpUploadBackupDB);
    archive = FOpenUTF8(archivePath, "rb");
    if (archive == nullptr) {
      const int error = errno;
      OV_THROW_FORMAT(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)",
                      static_cast<const char*>(archivePath), static_cast<const char*>(GetSystemErrorText(error)),
                      error);
    }
    const int64 archiveSize = GetFileSizeUTF8(archivePath);
    progress = 0;
    progressMax = archiveSize;
    UploadContext context{archive, op, &progress};
    uploaded = orvaneDisk->WriteBackupDatabase(backupGUID, newIndex, newestDatabaseIndex.load(), false, archiveSize,
                                               &BlockBackupManager::OnReadBackupDatabase, &context, backupLogID);
    ConfirmBackupDatabaseUploaded(newIndex);
    progress = progressMax.load();
    newestDatabaseIndex = newIndex;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    cleanUp();
    try {
      OpenLocalBackupDB();
    } catch (OVException& reopen) {
      OV_REPORT_ERROR(3, 2, &reopen, "Could not reopen the backup vault database after a failed upload");
    }
    throw OVException(e);
  }
  cleanUp();
  OpenLocalBackupDB();
  return uploaded;
}

void BlockBackupManager::ConfirmBackupDatabaseUploaded(int32 newIndex) {
  // Only the listing made once the whole wait has passed may fail the
  // upload, so a late store gets as long as ever.
  if (ListedWithinConfirmWait([&] { return IsBackupDatabaseListed(newIndex); })) return;
  VerifyBackupDatabaseUploaded(newIndex);
}

bool BlockBackupManager::ListedWithinConfirmWait(const std::function<bool()>& listed) {
  // Most stores list a new object at once, and a fixed pause would be most
  // of a small run. A store that lists it only a moment later is asked
  // again after growing pauses.
  int64 waited = 0;
  for (int64 pause = kUploadConfirmFirstPauseMs; waited < uploadConfirmDelayMs; pause *= 2) {
    if (listed()) return true;
    const int64 step = std::min<int64>(pause, uploadConfirmDelayMs - waited);
    port::SleepMilliseconds(static_cast<int>(step));
    waited += step;
  }
  return false;
}

bool BlockBackupManager::IsBackupDatabaseListed(int32 newIndex) {
  OwnedList<BackupDatabaseInfoList> list(orvaneDisk->GetBackupDatabases(backupGUID));
  BackupDatabaseInfoList* databases = list.get();
  // No listing is not yet an answer while the wait goes on; the last
  // listing, made by VerifyBackupDatabaseUploaded, reports it.
  if (databases == nullptr) return false;
  for (BackupDatabaseInfo* c = databases->GetFirst(); c != nullptr; c = databases->GetNext(c)) {
    if (c->backupID == newIndex) {
      databases->EndIteration();
      return true;
    }
  }
  return false;
}

void BlockBackupManager::VerifyBackupDatabaseUploaded(int32 newIndex) {
  OwnedList<BackupDatabaseInfoList> list(orvaneDisk->GetBackupDatabases(backupGUID));
  BackupDatabaseInfoList* databases = list.get();
  OV_ASSERT(NULL != databases);
  for (BackupDatabaseInfo* c = databases->GetFirst(); c != nullptr; c = databases->GetNext(c)) {
    if (c->backupID == newIndex) {
      databases->EndIteration();
      return;
    }
  }
  OV_THROW(xBackupVaultUploadFailed,
           "Backup vault upload could not be confirmed. It may have been blocked by a network proxy.");
}

CStr BlockBackupManager::CompressBackupDatabase(const char* path, int64& progress) {
  const CStr archivePath = CStr::FromFormat("%s.%u", path, RandomUInt32());
  switch (backupConstants->GetDbCompressionMethod()) {
    case BlockBackupConstants::kDbCompressionZip:
      TamberArk::Archive<TZipArchiver>(path, archivePath, progress, PartSize::Auto);
      break;
    case BlockBackupConstants::kDbCompressionGzip:
      TamberArk::Archive<TGzArchiver>(path, archivePath, progress, PartSize::Auto);
      break;
    case BlockBackupConstants::kDbCompressionBzip2:
      TamberArk::Archive<TBz2Archiver>(path, archivePath, progress, PartSize::Auto);
      break;
    default:
      OV_THROW(xNotImplemented, "Compression method not recognized");
  }
  return archivePath;
}

CStr BlockBackupManager::DecompressBackupDatabase(const char* path) {
  const CStr plainPath = CStr::FromFormat("%s.%u", path, Now32());
  // The copy comes from the store: its expansion is bounded before it can
  // fill the cache folder's volume. Room that is unknown leaves the ceiling.
  const int64 free = GetCacheFreeSpace();
  const int64 room = free >= 0 ? std::max<int64>(free - kDatabaseExpansionMargin, 0) : -1;
  const bool roomDecides = room >= 0 && room < databaseExpansionCeiling;
  const int64 limit = roomDecides ? room : databaseExpansionCeiling;
  try {
    TamberArk::UnArchive(path, plainPath, limit);
  } catch (OVException& e) {
    // Too little room is no fault of the copy: it must not count as
    // invalid data, which would drop it from the vault.
    if (roomDecides && e.FindCode(xFileTooLarge) != nullptr) {
      OV_THROW_INNER(xLowDiskSpace, &e,
                     OVFormatMessage("The drive containing the Orvane cache directory does not have enough free "
                                     "disk space to expand the backup database (%s free).",
                                     static_cast<const char*>(FormatByteSize(free, false))));
    }
    OV_RETHROW(e);
  }
  return plainPath;
}

void BlockBackupManager::DeleteOldBackupDatabases(int kept, const char* vault, int32 newestIndex, int32 backupLogID) {
  // The older copies are the way back from a damaged database: an
  // unchecked one is no reason to let them go.
  if (!databaseChecked) return;
  OwnedList<BackupDatabaseInfoList> copies(orvaneDisk->GetBackupDatabases(vault));
  if (copies == nullptr || copies->GetCount() <= kept) return;
  std::vector<int32> doomed;
  for (BackupDatabaseInfo* c = copies->GetFirst(); c != nullptr; c = copies->GetNext(c))
    if (c->backupID < newestIndex - kept) doomed.push_back(c->backupID);
  for (int32 index : doomed) orvaneDisk->DeleteBackupDatabase(vault, index, backupLogID);
}

void BlockBackupManager::OptimizeBackupDB(std::atomic<int64>& progress) {
  progress = 0;
  if (!backupDB.CheckIntegrity(false))
    OV_THROW(xBackupDatabaseIntegrityCheck, "Local backup database failed a quick integrity check.");
  progress = 10;
  if (!backupDB.Analyze()) OV_THROW(xBackupAnalyzeFailed, "Local backup database analyze operation failed.");
  progress = 20;
  if (!backupDB.Reindex()) OV_THROW(xBackupAnalyzeFailed, "Local backup database reindex operation failed.");
  progress = 40;
  if (!backupDB.Vacuum()) OV_THROW(xBackupVacuumFailed, "Local backup database vacuum operation failed.");
  progress = 60;
  if (!backupDB.CheckIntegrity(true))
    OV_THROW(xBackupDatabaseIntegrityCheck, "Local backup database failed a full integrity check.");
  progress = 100;
  backupDB.SetIntKeyValue("constantsversion", 2);
}
