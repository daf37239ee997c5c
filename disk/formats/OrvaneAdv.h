// OrvaneAdv: the online disk of the "2.0" storage format (AdvObjectName.h
// tells the object layout).
//
// A file's content is written once, under a new marker, as a new data
// object; a new pointer object then names it and the old pointer and data
// go (or the old data stays as the archived version). A reader therefore
// never sees half a file. A move or rename of a file or a whole tree
// rewrites one pointer; copies are made inside the storage. Wherever a
// pointer is replaced, the new one is written before the old one is
// deleted, so a crash between the two leaves a second name for a while,
// never a lost file; the listing shows a pointer and its stale twin (same
// marker, same name) as one entry.
//
// The class is abstract: the storage bindings (OrvaneS3<OrvaneAdv>,
// OrvaneNX<OrvaneAdv>; the final classes OrvaneAdvS3 and OrvaneAdvNX) own
// the requests and configure the disk.
//
// Thread rule: every operation may run on several threads at once; state
// lives in the bucket and in the caches, which lock themselves. Two clients
// writing one path at once both keep their file: the next listing leaves
// the newest under the name and renames the other to name-marker.
//
// Failures: OVException with the operation's location added. Codes of this
// format: 13 xInvalidFilename, 18 xFileExists, 19 xFileNotFound, 84
// xParentDirectoryNotFound "Missing parent directory for: %s", 85
// xMissingMarker "Missing marker for: %s", 86 xInvalidPath, 89
// xAssertFailed, 97 xAccessDenied, 121 xInvalidMarker, and those of the
// storage, the helper server, the caches and the key file.
#pragma once

#include "disk/OrvaneBulk.h"
#include "disk/formats/AdvObjectName.h"
#include "disk/formats/IConverterDestination.h"
#include "foundation/strings/TamberStringArray.h"

class OrvaneAdv : public OrvaneBulk, public IConverterDestination, public AdvObjectLayout {
 public:
  using AdvObjectLayout::DecryptName;

  OrvaneAdv();
  ~OrvaneAdv() override;

  // ---- Directories and attributes ------------------------------------------------------

  // One directory whose parent exists (nothing for an existing one). Throws
  // 89 "path && path[0] != '\0'" for an empty path, 86 "Create Directory -
  // invalid path: %s" without '/', 18 where a file is, 97, storage codes.
  void CreateDirectoryW(const char* path, int logID) override;
  // Replaces the attribute string (nothing when it is the same); the entry
  // keeps its marker and data. Throws 19 "Path: %s", 97, storage codes.
  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override;

  // ---- Network operations of the base --------------------------------------------------------

  // New data object under a new marker (*etag receives the marker), new
  // pointer with "md5" of the plain data, then the old pointer and data go
  // (the old data may become the archived version). Delta and resumed
  // uploads go through the helper server when the base allows them. Throws
  // 18 "Can't overwrite existing directory with a file of the same name: %s".
  void NetworkWriteFile(const char* path, int64 size, const CStr* attributes, HTTPReadFn getData, void* context,
                        ActiveOperation* operation, int64* bytesSent, CStr* etag, int logID,
                        BackupJobConfig* jobConfig) override;
  // Archives the file when the policy says so, else deletes its data; then
  // its pointer.
  void NetworkDeleteFile(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) override;
  void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logID) override;
  // A move to a new path rewrites one pointer; a copy, or a move onto an
  // existing directory (a merge), walks the tree. Throws 18 "Can't overwrite
  // file %s with directory %s", 86 for a destination at or below the source.
  void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                ActiveOperation* operation, int logID) override;
  // A file at destination is deleted (or archived) first. A move rewrites
  // the pointer; a copy is made inside the storage. Throws 18 "Can't
  // overwrite directory %s with file %s".
  bool NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                           int logID) override;
  const char* GetMetadataPrefix() override = 0;
  // Checks and repairs the bucket (AdvConsistencyCheck.h tells how);
  // "/lost and found" receives what has no place. Throws 83 and storage
  // codes; a cancelled check returns without repairs.
  void RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) override;

  // ---- Slots of the bulk layer ---------------------------------------------------------------

  // Reads "0.key" with the disk password and installs its keys. Returns 0.
  // Throws 91 for a wrong password, 105 for a disk with data and a password
  // but no key file, storage codes.
  int SetupKeyManager() override;
  // "FILES/<marker>/0" of the file at path; *etag receives the marker (the
  // file's version token). Throws 19 "File not found: %s".
  CStr GetObjectNameForReadFile(const char* path, CStr* etag) override;
  // Copies the data object inside the storage under a new marker and writes
  // the destination's pointer. With encrypted names no file name travels
  // with the copy.
  void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                    bool noCache) override;

  // ---- Directory provider --------------------------------------------------------------------

  DirectoryList* GetNetworkDirectoryListing(const char* path, CStr* token, bool* markDirty) override;
  bool CheckPathModified(const char* path, bool isDirectory, CStr* token, int64* modifiedTime) override;
  void FlushDirtyDirectory(const char* path, CStr* token) override;

  // ---- Backup vaults (OrvaneAdvVault.cpp) -----------------------------------------------------
  // The objects of a vault live under "BACKUPS/" (names: VaultObjectNames.h):
  // a name object announcing the vault and its owner, chunk objects as the
  // backup engine packs them (stored as given: the engine encrypts them),
  // and per backup id the vault database in blocks of at most
  // kDatabaseBlockSize, encrypted like files, with an optional clean-up
  // journal ("GC"). Lists returned are new and the caller's. Chunk and
  // database transfers are not shown in the operation report, but
  // CancelActiveOperation(-1) and Shutdown stop them like every other
  // transfer (37). Every chunk and database operation writes its line to
  // the operation log; a failure asks the online check again when it is a
  // transient network error before it propagates (storage codes with this
  // class's location added).

  // The largest database block: the largest object a single upload stores.
  static constexpr int64 kDatabaseBlockSize = 5368709120LL;
  // Chunk names fetched per round when a vault is deleted, so that a vault
  // of any size goes in bounded memory.
  static constexpr int kChunkListRound = 500;

  // Every vault announced on the disk; a name object that does not read is
  // left out (reported at debug level 3).
  BackupVaultInfoList* GetBackupVaultList() override;
  // One entry per backup id, in the order the first block of each was
  // listed, with the total size, the number of blocks and whether a journal
  // of the same id exists. Names that do not read are left out.
  BackupDatabaseInfoList* GetBackupDatabases(const char* vault) override;
  // One entry per journal object.
  BackupGCJournalInfoList* GetBackupGCJournals(const char* vault) override;
  // Hands the database (or, with isGC, the journal) of backupID to onData,
  // block after block, decrypted. Broken reads are resumed. Throws 133
  // xMissingBackupVault "Could not find backup vault database object" when
  // there is no block, 37 when cancelled, 38/39 for unreadable crypt
  // headers, storage codes and what onData threw.
  void ReadBackupDatabase(const char* vault, int backupID, bool isGC, BackupReadCallback onData, void* context,
                          int logID) override;
  // Stores totalSize bytes from getData as the database (or journal) of
  // backupID, in blocks (0 bytes still write block 0). A block of at least
  // 1 MiB goes as a delta against the same block of previousBackupID (above
  // 0) through the helper server when the disk allows deltas; otherwise, or
  // when the helper cannot, as a whole. Returns the bytes sent. Throws 37
  // when cancelled (also between blocks), 89 "false" when the helper keeps
  // a block unchanged, storage and helper codes and what getData threw.
  int64 WriteBackupDatabase(const char* vault, int backupID, int previousBackupID, bool isGC, int64 totalSize,
                            OrvaneWriteCallback getData, void* context, int logID) override;
  // The chunk's bytes to onData; progress counts them. Broken reads are
  // resumed. Throws 37 when cancelled, storage codes and what onData threw.
  // Several threads may transfer chunks at once.
  void ReadChunkFile(const char* vault, int64 chunkIndex, BackupReadCallback onData, void* context,
                     int logID) override;
  // Stores size bytes from getData as the chunk, with no crypt headers.
  // outMD5 (may be null) receives the MD5 of the bytes sent, which the
  // store's ETag matched; false when the answer had no ETag to match.
  // Throws 37 when cancelled, storage codes and what getData threw.
  bool WriteChunkFile(const char* vault, int64 chunkIndex, int64 size, OrvaneWriteCallback getData, void* context,
                      int logID, unsigned char* outMD5) override;
  void DeleteChunkFile(const char* vault, int64 chunkIndex, int logID) override;
  // Uploads the vault's new name object (empty), then deletes the old one
  // when all three old values are given and it is another name: a computer
  // takes a vault over this way. Throws storage codes.
  void WriteBackupInfo(const char* vault, const char* configGUID, const char* machineID, const char* computerName,
                       int timeStamp, const char* oldConfigGUID, const char* oldMachineID,
                       const char* oldComputerName) override;
  // Deletes every database, every chunk (kChunkListRound names at a time)
  // and the vault's name objects. Listed as a running operation ("Deleting
  // backup vault"); stops with 37 when cancelled. Throws storage codes.
  void DeleteEntireBackup(const char* vault, int logID) override;
  // Deletes the further blocks of the database of backupID, then its first
  // block (failures propagate) and the journal's (failure ignored).
  void DeleteBackupDatabase(const char* vault, int backupID, int logID) override;
  // At most maxCount chunks of the vault (0 or less: all), in listing order;
  // objects under the chunk prefix that are no chunk name are left out.
  ChunkFileInfoList* GetChunkFileList(const char* vault, int maxCount) override;
  // Starts a clean-up session: on the helper server when the options
  // document's "serversidegc" is 1 (the default) and the server answers,
  // else on the disk's client-side helper (SetGarbageCollectionHelper),
  // reporting a server that failed (debug level 3). *sessionID and the
  // result are the session id. Throws what the client-side helper throws;
  // without one, the server's failure, or 87 xNotSupported "No client-side
  // backup cleanup is available".
  CStr GCStart(CStr* sessionID, const char* vault, int logID) override;
  // The further clean-up steps go to the client-side helper while its
  // session runs, else to the helper server (a chunk is not created there:
  // false). Throw what the helper or the helper server throws.
  bool GCCreateChunk(const char* sessionID, int64 chunkIndex, int logID) override;
  void GCDownloadAndRepackChunk(const char* vault, const char* sessionID, int64 chunkIndex, const char* sortMap,
                                int logID) override;
  void GCUploadChunk(const char* vault, const char* sessionID, int64 chunkIndex, int logID) override;
  void GCComplete(const char* sessionID, int logID) override;

  // Cancels running operations, the vault transfers included.
  void CancelActiveOperation(int operationID) override;

  // A listed vault name object, as VaultObjectNames::ParseBlockBackupName.
  static BackupVaultInfo* ParseBlockBackupName(const char* objectName);
  // A listed chunk object, as VaultObjectNames::ParseChunkFileName.
  static ChunkFileInfo* ParseChunkFileName(const char* vault, const char* objectName, int64 size);
  // The vault's record (new, the caller's) from its first readable name
  // object, or null; *objectName (may be null) receives that object's name.
  BackupVaultInfo* FindBackupVaultInfo(const char* vault, CStr* objectName = nullptr);
  // The number of blocks of the database of backupID; 0 when it has none.
  int GetBackupDatabaseBlockCount(const char* vault, int backupID);

  // ---- The converter's destination ---------------------------------------------------------

  void ImportFile(DirectoryEntry* entry, const char* sourceObject, BaseStorageRequest* sourceRequest) override;

  // ---- The layout on this disk -----------------------------------------------------------------

  // The pointer name with this disk's name encryption.
  CStr GetPointerObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory,
                            int64 size, int32 blockSize, const CStr* attributes);
  // The pointer name of entry; "0.dir" for the root. Throws 84, 85.
  CStr GetObjectNameFromEntry(const DirectoryEntry* entry);
  // "ROOT" for the root, else the marker of the entry at path; false when
  // nothing is there. Throws 85 for an entry without marker.
  bool GetMarkerForPath(const char* path, CStr* marker);
  // Decrypts a listed name token in place when this disk encrypts names;
  // false for a damaged token (AdvObjectLayout::DecryptName).
  bool DecryptName(char* name, const char* marker);
  // Adds one listed object to a listing of directory path; an object that
  // does not read as a pointer, or whose name is no name of an entry
  // (AdvObjectLayout::IsEntryName, or a damaged token), is left out
  // (reported at debug level 3): every entry added is path + "/" + name.
  void AddObjectToDirectoryList(DirectoryList* list, const char* path, const char* objectName, int64 size,
                                int64 lastModified);
  // Two pointers of one name: all but the newest get "-<marker>" before the
  // extension. True when an entry was renamed. The listing ends up sorted by
  // path, time and marker.
  bool CheckDuplicateDirectoryEntries(DirectoryList* list);
  // Rewrites entry's pointer under newPath (same marker, data and children);
  // *token (may be null) receives the new pointer's ETag.
  void RenameFile(const DirectoryEntry* entry, const char* newPath, CStr* token);
  // The old version becomes the archived version by a new pointer to its
  // data. True when the file now lives in the version archive.
  bool ArchiveFile(const DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig);
  // Sets or changes the disk password (the key file is re-encrypted).
  void SetBucketPassword(const char* oldPassword, const char* newPassword, bool checkRoot,
                         const TamberStringArray* legacyKeys);

 protected:
  // The vault limits; tests lower them to reach several blocks and rounds
  // with little data.
  int64 databaseBlockSize = kDatabaseBlockSize;
  int chunkListRound = kChunkListRound;
  // The vault transfers: cancellable, but not in the operation report.
  ActiveOperationList vaultTransfers;

 private:
  friend struct VaultStorageTestAccess;

  // One block of WriteBackupDatabase: its object name, the delta attempt,
  // the crypt headers and the upload. Returns the bytes sent.
  int64 WriteBackupDatabaseHelper(const char* vault, int backupID, int previousBackupID, bool isGC,
                                  int64 blockSize, OrvaneWriteCallback getData, int blockIndex, void* context,
                                  ActiveOperation* operation);
  // The number of journal objects of backupID.
  int GetBackupGCJournalBlockCount(const char* vault, int backupID);
  // Deletes one vault object and writes its operation-log line; a failure
  // is logged and propagates.
  void DeleteVaultObject(const char* objectName, int logID);

  // The name key when this disk encrypts names; false otherwise.
  bool GetNameKey(unsigned char key[kAdvNameKeyLength]);
  // The pointer of entry as it would be with other attributes.
  CStr GetObjectNameWithAttributes(const DirectoryEntry* entry, const CStr& attributes);
  // Whether the version archive can take versions at all: a version the
  // policy wants archived that was not archived now was archived before.
  bool HasUsableArchivePath() const;
};
