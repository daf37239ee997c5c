// The backup-vault operations of the 2.0 disk (declared in OrvaneAdv.h).
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "config/OVConfiguration.h"
#include "config/ServerSideSettings.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/CryptHeaders.h"
#include "disk/crypto/NetworkDataCallbacks.h"
#include "disk/formats/OrvaneAdv.h"
#include "disk/formats/VaultObjectNames.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "net/BaseStorageRequest.h"
#include "net/TamberServerRequest.h"
#include "net/UpdateInfo.h"

namespace {

using namespace VaultObjectNames;

// Both paths label the operations in vaultTransfers. A database write also logs under this path,
// because one log line covers all its blocks; reads and chunk transfers log the object name
// instead.
constexpr const char* kDatabaseOperationPath = "Backup Database";
constexpr const char* kChunkOperationPath = "Backup Chunk";

// Calls visit(name, size) for each object below prefix (common prefixes
// skipped) until it answers false. maxCount as GetObjectListCB takes it.
template <class Visit>
void ForEachObject(BaseStorageRequest* storage, const char* prefix, int maxCount, Visit&& visit) {
  // GetObjectListCB takes a plain function and a void pointer, which a capturing lambda cannot
  // become. The static member is instantiated for each Visit type and casts userData back to it.
  // userData points at the caller's visitor, so it is valid only until ForEachObject returns.
  struct Trampoline {
    static bool OnObject(bool isPrefix, const char* name, int64 size, int64, const char*, void* userData) {
      // A common prefix answers true without calling visit, so it neither reaches the visitor nor
      // ends the listing.
      return isPrefix || (*static_cast<Visit*>(userData))(name, size);
    }
  };
  storage->GetObjectListCB(prefix, Trampoline::OnObject, &visit, nullptr, maxCount, nullptr);
}

// Reads one listed name with parse; a name that does not read is left out
// and reported (debug level 3) with why.
template <class Record, class Parse>
std::unique_ptr<Record> ParseOrSkip(Parse&& parse, const char* why) {
  // Only an OVException from parse is swallowed; anything else passes through the listing. Callers
  // must test the result for null before using it.
  try {
    return std::unique_ptr<Record>(parse());
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "%s", why);
    return nullptr;
  }
}

// A new record of one listed database or journal object. Throws 13 for a
// name without a backup id.
template <class Record>
Record* NewDatabaseRecord(const char* vault, const char* objectName, int64 size) {
  // The unique_ptr owns the record until the last line, so it is freed when GetBackupID throws for
  // a name without an id.
  auto info = std::make_unique<Record>();
  info->vaultGUID = vault;
  info->backupID = GetBackupID(objectName);
  info->size = size;
  return info.release();
}

// Adapts OnActiveOperationIdle to the untyped callback that UpdateFile takes; the pointer must be
// an ActiveOperation.
void OnHelperIdle(void* operation) { OnActiveOperationIdle(static_cast<ActiveOperation*>(operation)); }

// Hands a database block its share of the caller's continuous stream: at
// most the bytes left in the block.
struct BlockSource {
  OrvaneWriteCallback getData = nullptr;
  void* context = nullptr;
  // Starts at the block's size and falls by what getData delivered. GiveBlockData refuses to call
  // getData once it reaches 0.
  int64 remaining = 0;
};

bool GiveBlockData(char* buffer, int* length, int capacity, void* context) {
  BlockSource* source = static_cast<BlockSource*>(context);
  *length = 0;
  // The end of the block is reported without touching getData, so the bytes of the next block stay
  // in the caller's stream. With 4 bytes left and a capacity of 3, the calls give 3 bytes, then 1,
  // then false.
  if (source->remaining <= 0) return false;
  // The minimum is taken in 64 bits before the cast: a block may hold more than an int can
  // express, while capacity is an int and bounds the result.
  const int wanted = static_cast<int>(std::min<int64>(capacity, source->remaining));
  if (!source->getData(buffer, length, wanted, source->context)) {
    *length = 0;
    return false;
  }
  // Counts the bytes delivered, not those asked for, so a short read leaves the rest of the block
  // to be fetched. This relies on getData setting length to at most wanted.
  source->remaining -= *length;
  return true;
}

// The vault reads pass the caller plain pieces only.
struct BackupReadTarget {
  BackupReadCallback onData = nullptr;
  void* context = nullptr;
};

// Drops the read context, which BackupReadCallback has no parameter for, and restores the caller's
// own context pointer.
void GiveBackupReadData(const char* data, int length, const NetworkReadContext*, void* context) {
  BackupReadTarget* target = static_cast<BackupReadTarget*>(context);
  target->onData(data, length, target->context);
}

// One chunk transfer: the caller's callback and the running operation.
struct ChunkTransfer {
  // A transfer sets either getData or onData, depending on its direction. The operation must be
  // set for both, since the two callbacks use it without a null check.
  OrvaneWriteCallback getData = nullptr;
  BackupReadCallback onData = nullptr;
  void* context = nullptr;
  ActiveOperation* operation = nullptr;
};

bool WriteChunkFileGetData(char* buffer, int* length, int capacity, void* context) {
  ChunkTransfer* transfer = static_cast<ChunkTransfer*>(context);
  // Checked before each piece, so a cancelled upload stops before more data is taken from the
  // caller.
  transfer->operation->ThrowIfCancelled();
  *length = 0;
  if (!transfer->getData(buffer, length, capacity, transfer->context)) {
    *length = 0;
    return false;
  }
  transfer->operation->AddProgress(*length, -1);
  return true;
}

void ReadChunkFileOnData(const char* data, int length, const NetworkReadContext* info, void* context) {
  ChunkTransfer* transfer = static_cast<ChunkTransfer*>(context);
  // Checked before the piece is handed on, so the caller receives nothing more after a cancel has
  // been noticed.
  transfer->operation->ThrowIfCancelled();
  transfer->onData(data, length, transfer->context);
  // Progress is added after onData returns, so a piece whose consumer threw is not counted.
  // ReadChunkFile logs these figures when the read fails.
  transfer->operation->AddProgress(length, info != nullptr ? info->totalSize : -1);
}

}  // namespace

// ---- Names ---------------------------------------------------------------------------------------

BackupVaultInfo* OrvaneAdv::ParseBlockBackupName(const char* objectName) {
  // The namespace must be spelled out here and in ParseChunkFileName: inside the class the bare
  // name finds the member itself, and the call would recurse without end.
  return VaultObjectNames::ParseBlockBackupName(objectName);
}

ChunkFileInfo* OrvaneAdv::ParseChunkFileName(const char* vault, const char* objectName, int64 size) {
  return VaultObjectNames::ParseChunkFileName(vault, objectName, size);
}

// ---- Vault names ---------------------------------------------------------------------------------

BackupVaultInfoList* OrvaneAdv::GetBackupVaultList() {
  CallScope call(this);
  // The list stays owned here until the listing has finished, so a failure half way frees it and
  // the caller gets an exception instead of a partial list.
  auto list = std::make_unique<BackupVaultInfoList>();
  try {
    ForEachObject(storage, kVaultNamePrefix, 0, [&](const char* name, int64) {
      auto info = ParseOrSkip<BackupVaultInfo>([&] { return ParseBlockBackupName(name); }, "Failed to parse backup name");
      // Each readable name object becomes its own entry; entries are not merged by vault. Between
      // the upload and the delete of a takeover, a vault has two name objects and appears twice.
      if (info != nullptr) list->AddTail(info.release());
      return true;
    });
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
  return list.release();
}

BackupVaultInfo* OrvaneAdv::FindBackupVaultInfo(const char* vault, CStr* objectName) {
  CallScope call(this);
  std::unique_ptr<BackupVaultInfo> found;
  try {
    // The closing dot ends the vault id in the prefix. Without it, a search for vault "ab" would
    // also match the name objects of a vault "abc".
    const CStr prefix = CStr::FromFormat("%s%s.", kVaultNamePrefix, vault);
    ForEachObject(storage, prefix, 0, [&](const char* name, int64) {
      found = ParseOrSkip<BackupVaultInfo>([&] { return ParseBlockBackupName(name); }, "Failed to parse backup name");
      // Written only when a record was read, so the caller's string keeps its former value when
      // the result is null.
      if (found != nullptr && objectName != nullptr) *objectName = name;
      // The first readable name ends the listing; an unreadable one leaves found null and the
      // search goes on to the next.
      return found == nullptr;
    });
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
  return found.release();
}

void OrvaneAdv::WriteBackupInfo(const char* vault, const char* configGUID, const char* machineID,
                                const char* computerName, int timeStamp, const char* oldConfigGUID,
                                const char* oldMachineID, const char* oldComputerName) {
  CallScope call(this);
  try {
    const CStr newName = GetBackupNameObjectName(vault, configGUID, machineID, computerName, timeStamp);
    CStr oldName;
    if (oldConfigGUID != nullptr && oldMachineID != nullptr && oldComputerName != nullptr) {
      oldName = GetBackupNameObjectName(vault, oldConfigGUID, oldMachineID, oldComputerName, timeStamp);
    }
    // The new name is uploaded before the old one is deleted. If the upload fails, the old name
    // still announces the vault; if the delete fails, there are two names, which
    // DeleteEntireBackup allows for.
    storage->UploadEmptyFile(newName, false);
    // The same owner announcing itself again: its only name object must stay.
    if (oldName.NotEmpty() && !oldName.EqualsCStr(newName)) storage->DeleteFileW(oldName);
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
}

// ---- Database listings ------------------------------------------------------------------------------

BackupGCJournalInfoList* OrvaneAdv::GetBackupGCJournals(const char* vault) {
  CallScope call(this);
  auto list = std::make_unique<BackupGCJournalInfoList>();
  try {
    ForEachObject(storage, GetBackupDBPrefix(vault, true), 0, [&](const char* name, int64 size) {
      auto journal = ParseOrSkip<BackupGCJournalInfo>(
          [&] { return NewDatabaseRecord<BackupGCJournalInfo>(vault, name, size); },
          "Failed to parse cleanup journal name");
      // Journal blocks are not merged: a journal stored in three blocks gives three entries with
      // the same backupID. GetBackupGCJournalBlockCount depends on this to count blocks.
      if (journal != nullptr) list->AddTail(journal.release());
      return true;
    });
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
  return list.release();
}

BackupDatabaseInfoList* OrvaneAdv::GetBackupDatabases(const char* vault) {
  CallScope call(this);
  auto list = std::make_unique<BackupDatabaseInfoList>();
  try {
    // The journals are listed first because hasJournal is set at the moment an entry is created. A
    // failure of this listing fails the whole call.
    std::unique_ptr<BackupGCJournalInfoList> journals(GetBackupGCJournals(vault));
    std::unordered_map<int32, bool> journalled;
    for (BackupGCJournalInfo* j = journals->GetFirst(); j != nullptr; j = journals->GetNext(j)) {
      journalled[j->backupID] = true;
    }
    // The entry of each backup id, so that blocks merge without a search.
    std::unordered_map<int32, BackupDatabaseInfo*> byID;
    ForEachObject(storage, GetBackupDBPrefix(vault, false), 0, [&](const char* name, int64 size) {
      auto block = ParseOrSkip<BackupDatabaseInfo>(
          [&] { return NewDatabaseRecord<BackupDatabaseInfo>(vault, name, size); },
          "Failed to parse backup database name");
      if (block == nullptr) return true;
      // The first block seen for an id becomes the entry, and later ones are folded into it, in
      // whatever order the storage lists them. A block that CanMerge refuses starts a further
      // entry, and byID then points to that one.
      auto known = byID.find(block->backupID);
      if (known != byID.end() && known->second->CanMerge(*block)) {
        known->second->MergeWith(*block);
        return true;
      }
      block->hasJournal = journalled.count(block->backupID) > 0;
      // The map takes the raw pointer before release() empties the unique_ptr. The list owns the
      // record; the map merely refers to it and ends with this call.
      byID[block->backupID] = block.get();
      list->AddTail(block.release());
      return true;
    });
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
  return list.release();
}

int OrvaneAdv::GetBackupDatabaseBlockCount(const char* vault, int backupID) {
  // Counting lists every database block and journal of the vault, two listings in all, so it is
  // costly to call in a loop.
  std::unique_ptr<BackupDatabaseInfoList> databases(GetBackupDatabases(vault));
  int count = 0;
  for (BackupDatabaseInfo* d = databases->GetFirst(); d != nullptr; d = databases->GetNext(d)) {
    if (d->backupID == backupID) count = d->blockCount;
  }
  return count;
}

int OrvaneAdv::GetBackupGCJournalBlockCount(const char* vault, int backupID) {
  std::unique_ptr<BackupGCJournalInfoList> journals(GetBackupGCJournals(vault));
  int count = 0;
  for (BackupGCJournalInfo* j = journals->GetFirst(); j != nullptr; j = journals->GetNext(j)) {
    // The comparison adds 1 for each entry of this id and 0 for any other.
    count += j->backupID == backupID;
  }
  return count;
}

// ---- Database transfers ----------------------------------------------------------------------------

void OrvaneAdv::ReadBackupDatabase(const char* vault, int backupID, bool isGC, BackupReadCallback onData,
                                   void* context, int logID) {
  CallScope call(this);
  // A journal is counted among the journals: its blocks are not the
  // database's.
  const int blocks =
      isGC ? GetBackupGCJournalBlockCount(vault, backupID) : GetBackupDatabaseBlockCount(vault, backupID);
  // Checked before the loop, so a missing database fails before onData has seen a byte.
  if (blocks < 1) OV_THROW(xMissingBackupVault, "Could not find backup vault database object");
  BackupReadTarget target;
  target.onData = onData;
  target.context = context;
  // Object names are built from 0 to blocks - 1, so the stored block numbers must have no gaps: a
  // count of 3 reads blocks 0, 1 and 2. When a later block fails, the earlier ones have already
  // gone to onData, and the caller must discard what it received.
  for (int k = 0; k < blocks; ++k) {
    const CStr name = GetBackupDBObjectName(vault, backupID, isGC, k);
    ActiveOperation operation(&vaultTransfers, kOpRead, kDatabaseOperationPath);
    // Each block is an object with crypt headers of its own, so the read state is new for each and
    // nothing carries over from the block before. The network callbacks get the keys and the
    // metadata prefix through it, and pass plain data on to GiveBackupReadData.
    NetworkReadState state;
    state.consumer = GiveBackupReadData;
    state.user = &target;
    state.operation = &operation;
    state.keyManager = &keyManager;
    state.metadataPrefix = GetMetadataPrefix();
    try {
      NetworkReadObject(name, OnNetworkReadData, OnNetworkReadHeaders, &state);
    } catch (OVException& e) {
      NoteFailedOperation(e, logID, kOpRead, name, state.totalLength, state.bytesReceived, operation.startTime);
      OV_RETHROW(e);
    }
    LogOperation(logID, kOpRead, name, state.totalLength, state.bytesReceived, operation.startTime, nullptr);
  }
}

int64 OrvaneAdv::WriteBackupDatabase(const char* vault, int backupID, int previousBackupID, bool isGC,
                                     int64 totalSize, OrvaneWriteCallback getData, void* context, int logID) {
  CallScope call(this);
  // One operation spans all blocks, unlike in ReadBackupDatabase, so a cancel stops the whole
  // database and the log gets one line for it.
  ActiveOperation operation(&vaultTransfers, kOpWrite, kDatabaseOperationPath);
  int64 sent = 0;
  try {
    int64 done = 0;
    int block = 0;
    do {
      // A database cut short must not look stored: a cancel between blocks
      // fails like one during a block.
      operation.ThrowIfCancelled();
      // Cuts the stream into full blocks and a remainder: 12 bytes with a block size of 5 give 5,
      // 5 and 2, and 10 bytes give 5 and 5 with no empty third block. databaseBlockSize must be
      // above 0, or done would not advance and the loop would not end.
      const int64 size = std::min(totalSize - done, databaseBlockSize);
      // Grows only when a block has finished, so the log line of a failed write leaves out the
      // bytes of the block that broke. With deltas the sum can be below totalSize.
      sent += WriteBackupDatabaseHelper(vault, backupID, previousBackupID, isGC, size, getData, block, context,
                                        &operation);
      done += size;
      ++block;
    } while (done < totalSize);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpWrite, kDatabaseOperationPath, totalSize, sent, operation.startTime);
    OV_RETHROW(e);
  }
  LogOperation(logID, kOpWrite, kDatabaseOperationPath, totalSize, sent, operation.startTime, nullptr);
  return sent;
}

int64 OrvaneAdv::WriteBackupDatabaseHelper(const char* vault, int backupID, int previousBackupID, bool isGC,
                                           int64 blockSize, OrvaneWriteCallback getData, int blockIndex,
                                           void* context, ActiveOperation* operation) {
  const CStr name = GetBackupDBObjectName(vault, backupID, isGC, blockIndex);
  const CStr machineKey = MachineKey();
  const bool encrypt = keyManager.GetDataKey().NotEmpty();
  bool delta = ShouldUseDeltaUpload(blockSize) && previousBackupID > 0;
  UpdateInfo updateInfo;
  if (delta) {
    // The base is the block with the same index in the previous backup. Both databases are cut at
    // multiples of the block size, so equal indexes cover the same range of the stream.
    const CStr base = GetBackupDBObjectName(vault, previousBackupID, isGC, blockIndex);
    operation->SetProgress(0, blockSize);
    operation->opType = kOpStartUpdate;
    try {
      // The delta is an optimisation: whether the helper answers false or throws an OVException,
      // the block goes up as a whole further down.
      delta = helper->StartUpdate(machineKey, base, updateInfo, CopyProgress, operation);
    } catch (OVException& e) {
      // The throw skipped the assignment above, so delta is still true here; left so, the code
      // would call UpdateFile without a started update.
      delta = false;
      // A first database, or a block the previous one did not have.
      if (e.GetResultCode() != 404) {
        OV_REPORT_ERROR(3, 1, &e, "Database file update failed (falling back to normal upload)");
      }
    }
    operation->opType = kOpWrite;
  }

  // Starting the update reports its progress to the same operation, so the count goes back to 0
  // before the upload of the block begins.
  operation->SetProgress(0, blockSize);
  CStr headers;
  ExistingEncryption existing;
  existing.cryptType = updateInfo.cryptType;
  existing.cryptSalt = updateInfo.cryptSalt;
  // delta goes in by pointer, so this call can still withdraw it; that is why the choice between
  // helper and storage comes afterwards. For a delta the base's crypt type and salt are passed
  // along, since equal plain bytes give equal stored bytes only under the same encryption.
  BuildCryptHeaders(encrypt, &delta, headers, operation, delta ? &existing : nullptr, nullptr, &keyManager,
                    GetMetadataPrefix());

  BlockSource source;
  source.getData = getData;
  source.context = context;
  // The caller's stream runs on through all blocks, so this limit is what makes the next block
  // start at the right byte.
  source.remaining = blockSize;
  // Data is pulled, not pushed: the request asks OnNetworkWriteFileGetData, which draws from
  // GiveBlockData, which draws from the caller's getData. All three contexts live on this stack
  // frame and must outlast the upload.
  NetworkWriteState state;
  state.producer = GiveBlockData;
  state.user = &source;
  state.operation = operation;
  if (delta) {
    operation->opType = kOpWriteUpdate;
    bool changed = true;
    int64 sent = 0;
    helper->UpdateFile(machineKey, name, updateInfo, blockSize, OnNetworkWriteFileGetData, &state, OnHelperIdle,
                       operation, &headers, nullptr, !encrypt, &sent, &changed);
    operation->opType = kOpWrite;
    // Each database block is a new object: "unchanged" would leave the new
    // name without content.
    if (!changed) OV_ASSERT(false);
    // The bytes the helper reported as sent, which for a delta may be far fewer than blockSize.
    return sent;
  }
  storage->WriteFile(name, blockSize, OnNetworkWriteFileGetData, &state, false, &headers, nullptr);
  return blockSize;
}

// ---- Chunks -------------------------------------------------------------------------------------------

bool OrvaneAdv::WriteChunkFile(const char* vault, int64 chunkIndex, int64 size, OrvaneWriteCallback getData,
                               void* context, int logID, unsigned char* outMD5) {
  CallScope call(this);
  const CStr name = GetChunkObjectName(vault, chunkIndex);
  ActiveOperation operation(&vaultTransfers, kOpWrite, kChunkOperationPath);
  // Sets the total for the whole upload; WriteChunkFileGetData then adds only the bytes of each
  // piece.
  operation.SetProgress(0, size);
  ChunkTransfer transfer;
  transfer.getData = getData;
  transfer.context = context;
  transfer.operation = &operation;
  // The storage digests the body as it goes out and refuses an answer whose
  // ETag differs; a 32-digit ETag that passed is that digest, so the vault
  // database can take it instead of reading the whole chunk once more.
  CStr etag;
  // The body goes out with the request: the HTTP library would otherwise ask
  // the store for leave first ("Expect: 100-continue") for every chunk above
  // a mebibyte, a round trip per chunk for the chance to save sending at
  // most a chunk and a half when the store turns it down.
  static const CStr kSendAtOnce("Expect:\r\n");
  try {
    storage->WriteFile(name, size, WriteChunkFileGetData, &transfer, false, &kSendAtOnce, &etag);
  } catch (OVException& e) {
    // totalProgress is what getData had handed over when the upload failed.
    NoteFailedOperation(e, logID, kOpWrite, name, size, operation.totalProgress, operation.startTime);
    OV_RETHROW(e);
  }
  LogOperation(logID, kOpWrite, name, size, size, operation.startTime, nullptr);
  // An MD5 has 16 bytes, hence 32 hex digits; an ETag of another length is not such a digest.
  // False does not mean failure: the chunk is stored by now, outMD5 is untouched, and the caller
  // has to get the digest another way. A real failure has thrown above.
  if (outMD5 == nullptr || etag.Len() != 32) return false;
  // Writes 16 bytes, so the caller's buffer must have room for them.
  HexToBytes(etag, outMD5);
  return true;
}

void OrvaneAdv::ReadChunkFile(const char* vault, int64 chunkIndex, BackupReadCallback onData, void* context,
                              int logID) {
  CallScope call(this);
  const CStr name = GetChunkObjectName(vault, chunkIndex);
  ActiveOperation operation(&vaultTransfers, kOpRead, kChunkOperationPath);
  ChunkTransfer transfer;
  transfer.onData = onData;
  transfer.context = context;
  transfer.operation = &operation;
  int64 bytes = 0;
  try {
    // Without a header callback no decryption is set up, and the stored bytes reach onData as they
    // are, matching WriteChunkFile, which adds no crypt headers.
    bytes = NetworkReadObject(name, ReadChunkFileOnData, nullptr, &transfer);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpRead, name, operation.maxProgress, operation.totalProgress,
                        operation.startTime);
    OV_RETHROW(e);
  }
  LogOperation(logID, kOpRead, name, bytes, bytes, operation.startTime, nullptr);
}

void OrvaneAdv::DeleteChunkFile(const char* vault, int64 chunkIndex, int logID) {
  CallScope call(this);
  DeleteVaultObject(GetChunkObjectName(vault, chunkIndex), logID);
}

void OrvaneAdv::DeleteVaultObject(const char* objectName, int logID) {
  // A single delete has no ActiveOperation to take the start time from, and so cannot be cancelled
  // on its own; DeleteEntireBackup checks for a cancel between deletes instead.
  const int64 start = Now();
  try {
    storage->DeleteFileW(objectName);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpDeleteFile, objectName, 0, 0, start);
    OV_RETHROW(e);
  }
  LogOperation(logID, kOpDeleteFile, objectName, 0, 0, start, nullptr);
}

ChunkFileInfoList* OrvaneAdv::GetChunkFileList(const char* vault, int maxCount) {
  CallScope call(this);
  auto list = std::make_unique<ChunkFileInfoList>();
  try {
    // Negative limits become 0, which lists without a limit.
    ForEachObject(storage, GetChunkPrefix(vault), maxCount > 0 ? maxCount : 0, [&](const char* name, int64 size) {
      auto chunk =
          ParseOrSkip<ChunkFileInfo>([&] { return ParseChunkFileName(vault, name, size); }, "Failed to parse chunk file name");
      // Only the names chunks are stored under: any other object below the
      // prefix would be "deleted" under a chunk name that is not its own,
      // stay, and come back in every listing.
      if (chunk != nullptr && GetChunkObjectName(vault, chunk->chunkIndex).EqualsCStr(name)) {
        list->AddTail(chunk.release());
      } else if (chunk != nullptr) {
        OV_DEBUG_PRINT(3, "Failed to parse chunk file name: %s", name);
      }
      // Counts the accepted chunks, so names left out do not use up the caller's limit. With a
      // maxCount of 500 the 500th chunk answers false and ends the listing.
      return maxCount <= 0 || list->GetCount() < maxCount;
    });
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
  return list.release();
}

// ---- Deletes ------------------------------------------------------------------------------------------

void OrvaneAdv::DeleteBackupDatabase(const char* vault, int backupID, int logID) {
  CallScope call(this);
  const CStr rootDBBlockPath = GetBackupDBObjectName(vault, backupID, false, 0);
  const CStr rootGCBlockPath = GetBackupDBObjectName(vault, backupID, true, 0);
  OV_ASSERT(rootDBBlockPath.NotEmpty());
  OV_ASSERT(rootGCBlockPath.NotEmpty());
  OV_ASSERT(NULL != storage);
  try {
    // The names are collected first and deleted afterwards, so objects do not disappear from under
    // a listing that is still running.
    std::vector<CStr> further;
    ForEachObject(storage, GetBackupDBPartPrefix(vault, backupID, false), 0, [&](const char* name, int64) {
      further.emplace_back(name);
      return true;
    });
    for (const CStr& name : further) {
      OV_DEBUG_PRINT(5, "Deleting Backup DB block file \"%s\"", static_cast<const char*>(name));
      // A failed delete leaves the loop by exception, so the first block, which goes last, is
      // still there when a further block could not be removed.
      DeleteVaultObject(name, logID);
    }
    OV_DEBUG_PRINT(5, "Deleting Backup DB file \"%s\"", static_cast<const char*>(rootDBBlockPath));
    DeleteVaultObject(rootDBBlockPath, logID);
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
  try {
    // Goes straight to the storage instead of through DeleteVaultObject, which would log a failed
    // operation for each backup without a journal.
    storage->DeleteFileW(rootGCBlockPath);
  } catch (OVException&) {
    // Most backups never had a clean-up journal.
  }
}

void OrvaneAdv::DeleteEntireBackup(const char* vault, int logID) {
  CallScope call(this);
  // Registered in activeOperations, not in vaultTransfers, which is what makes the deletion
  // visible in the operation report.
  ActiveOperation operation(&activeOperations, kOpDeleteVault, vault);
  try {
    // The name objects go last, after databases and chunks. A deletion that is cancelled or fails
    // before then leaves the vault in GetBackupVaultList, so it can be started again.
    std::unique_ptr<BackupDatabaseInfoList> databases(GetBackupDatabases(vault));
    for (BackupDatabaseInfo* d = databases->GetFirst(); d != nullptr; d = databases->GetNext(d)) {
      operation.ThrowIfCancelled();
      DeleteBackupDatabase(vault, d->backupID, logID);
    }
    for (;;) {
      // Each round lists from the beginning, and the chunks deleted in the round before are gone
      // by then. With 1200 chunks and rounds of 500 the lists hold 500, 500, 200 and 0 names, and
      // the empty one ends the loop. A chunk that cannot be deleted throws, so it does not come
      // round for ever.
      std::unique_ptr<ChunkFileInfoList> chunks(GetChunkFileList(vault, chunkListRound));
      if (chunks->GetCount() == 0) break;
      for (ChunkFileInfo* c = chunks->GetFirst(); c != nullptr; c = chunks->GetNext(c)) {
        operation.ThrowIfCancelled();
        DeleteChunkFile(vault, c->chunkIndex, logID);
        // Progress counts deleted chunks here, not bytes, and gives no total because the rounds do
        // not know how many chunks remain.
        operation.AddProgress(1, -1);
      }
    }
    // Every name object of the vault: a takeover whose old name could not be
    // deleted leaves two, and either would keep the deleted vault listed.
    std::vector<CStr> names;
    ForEachObject(storage, CStr::FromFormat("%s%s.", kVaultNamePrefix, vault), 0, [&](const char* name, int64) {
      names.emplace_back(name);
      return true;
    });
    for (const CStr& info_file : names) {
      OV_ASSERT(!info_file.IsEmpty());
      OV_ASSERT(storage != 0);
      OV_DEBUG_PRINT(5, "Deleting Backup Info file %s", static_cast<const char*>(info_file));
      // There is no cancel check among these last deletes: the content is gone already, and
      // stopping here would leave a name announcing an empty vault.
      storage->DeleteFileW(info_file);
    }
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
}

// ---- Clean-up sessions --------------------------------------------------------------------------------

CStr OrvaneAdv::GCStart(CStr* sessionID, const char* vault, int logID) {
  CallScope call(this);
  CStr proxy;
  // Both the configuration and its owner may be absent; proxy then stays empty, and the settings
  // lookup gets a null pointer instead of an empty URL.
  if (bucketConfig != nullptr && bucketConfig->GetOwner() != nullptr) {
    proxy = bucketConfig->GetOwner()->proxyServer.GetProxyURL();
  }
  const CStr setting =
      ServerSideSettings::Get().GetSetting("serversidegc", "1", proxy.NotEmpty() ? static_cast<const char*>(proxy) : nullptr, -1);
  std::unique_ptr<OVException> serverFailure;
  // A setting that does not begin with a number reads as 0 and selects the client side, as does
  // any number other than 1.
  if (std::atoi(setting) == 1) {
    try {
      *sessionID = helper->GCStart(MachineKey(), vault);
      return *sessionID;
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 1, &e, "Unable to perform server-side backup cleanup, falling back to client-side");
      // The exception is copied because e ends with this handler, while the failure may have to be
      // thrown further down.
      serverFailure = std::make_unique<OVException>(e);
    }
  }
  IGarbageCollectionHelper* client = GetGarbageCollectionHelper();
  if (client == nullptr) {
    // Without a client-side helper the server's own failure tells the caller more than "not
    // supported". The latter is left for the case where the setting kept the server from being
    // asked.
    if (serverFailure != nullptr) OV_RETHROW(*serverFailure);
    OV_THROW(xNotSupported, "No client-side backup cleanup is available");
  }
  try {
    // The client-side helper receives this disk along with the vault name and fills in sessionID
    // itself.
    client->GCStart(sessionID, vault, this, logID);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  return *sessionID;
}

bool OrvaneAdv::GCCreateChunk(const char* sessionID, int64 chunkIndex, int logID) {
  CallScope call(this);
  IGarbageCollectionHelper* client = GetGarbageCollectionHelper();
  // The session id does not tell which side owns the session. In this and the following steps
  // IsActive() alone decides, so the client-side helper must stay active from GCStart until
  // GCComplete.
  if (client != nullptr && client->IsActive()) return client->GCCreateChunk(sessionID, chunkIndex, logID);
  // The helper server makes its chunks as it repacks.
  return false;
}

void OrvaneAdv::GCDownloadAndRepackChunk(const char* vault, const char* sessionID, int64 chunkIndex,
                                         const char* sortMap, int logID) {
  CallScope call(this);
  IGarbageCollectionHelper* client = GetGarbageCollectionHelper();
  try {
    if (client != nullptr && client->IsActive()) {
      client->GCDownloadAndRepackChunk(vault, sessionID, chunkIndex, sortMap, logID);
    } else {
      // The server works on storage objects, so it gets the chunk's full object name; the
      // client-side helper gets the vault and the index instead.
      helper->GCDownloadAndRepackChunk(MachineKey(), sessionID, sortMap, GetChunkObjectName(vault, chunkIndex));
    }
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
}

void OrvaneAdv::GCUploadChunk(const char* vault, const char* sessionID, int64 chunkIndex, int logID) {
  CallScope call(this);
  IGarbageCollectionHelper* client = GetGarbageCollectionHelper();
  try {
    if (client != nullptr && client->IsActive()) {
      client->GCUploadChunk(vault, sessionID, chunkIndex, logID);
    } else {
      helper->GCUploadChunk(MachineKey(), sessionID, chunkIndex, GetChunkObjectName(vault, chunkIndex));
    }
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
}

void OrvaneAdv::GCComplete(const char* sessionID, int logID) {
  CallScope call(this);
  IGarbageCollectionHelper* client = GetGarbageCollectionHelper();
  try {
    if (client != nullptr && client->IsActive()) {
      // The last step of a session follows the same routing, so it reaches the side that did the
      // repacking as long as the client-side helper still reports itself active.
      client->GCComplete(sessionID, logID);
    } else {
      helper->GCComplete(MachineKey(), sessionID);
    }
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }
}

void OrvaneAdv::CancelActiveOperation(int operationID) {
  // The base knows nothing of vaultTransfers, a member of this class, so both lists have to be
  // asked. Without the second call, database and chunk transfers would run on after a cancel of
  // everything.
  OrvaneBulk::CancelActiveOperation(operationID);
  CancelActiveOperations(vaultTransfers, operationID);
}
