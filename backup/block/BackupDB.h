// BackupDB: the local SQLite database of one backup vault: backup runs and
// garbage collections, every version of every backed-up file with its block
// list, where each de-duplicated block lies in which chunk, the backup jobs
// that write into the vault and a few per-vault values. The vault's copies
// of this file are its only index of its chunks.
//
// Schema version 10 (PRAGMA user_version); older files are upgraded step by
// step when opened, newer ones are used as they are. The search database is
// attached as "backupsearch" around searches, runs, restores and garbage
// collections; its statements exist only while it is attached.
//
// Paths of the directories table are local paths with '/' separators and no
// trailing '/'; the root row (id 0) has the empty path. Paths compare byte
// for byte and no character of a path ever acts as a pattern.
//
// Thread rule: every operation holds the database's recursive lock for its
// whole run and is safe from any thread (the vault manager's thread, chunk
// upload threads, the statistics thread). Transactions that span several
// operations are the caller's (BeginTransaction ... CommitTransaction) and
// rely on being the only writer while they run.
//
// Failures: every database failure reaches the caller as 83
// "xDatabaseFailure" with the operation's location added; no operation
// swallows one. 89 "xAssertFailed" for misuse (negative cleanup days, a
// search statement used while nothing is attached).
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "backup/block/BackupRecords.h"
#include "disk/cache/BaseDB.h"
#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

class BackupStats;
class DirectoryList;

class BackupDB : public BaseDB {
 public:
  static constexpr int kSchemaVersion = 10;

  // Closed; the id counters unset.
  BackupDB();
  ~BackupDB() override;

  // The pragma set: page size 4096, cache 4000 pages, synchronous NORMAL,
  // exclusive locking, WAL.
  void SetPragmas() override;
  // Creates version 10 in an empty file or upgrades an older one. Throws 83.
  void CreateDatabaseTables() override;
  void RegisterSQLStatements() override;

  // ---- Search database -----------------------------------------------------

  // Attaches the file at path as "backupsearch" (created when missing), gives
  // it its tables and compiles the search statements. The file is thrown
  // away around each use, so its writes are not synced (a crash may leave it
  // damaged, never the vault database). Throws 83, also when a search
  // database is attached already.
  void AttachBackupSearchDB(const char* path);
  void DetachBackupSearchDB();

  // ---- Ids and directories -------------------------------------------------

  // Ids from in-memory counters seeded once from the table's maximum; an id
  // handed out is never handed out again by this object.
  int64 GetNextBlockID();
  int64 GetNextFileID();
  int64 GetNextChunkID();
  // The largest backup id, 0 when none.
  int32 GetLastBackupID();
  // The state of the backups row backupID (0 running, 1 complete, 2 rolled
  // back, 4 a collection's), or -1 when there is no such row. Throws 83.
  int GetBackupState(int32 backupID);
  // The complete backups above after that the database file at path
  // records, read-only, apart from any open connection: what a damaged
  // file still tells before it is set aside. False when the file cannot be
  // read that far (*ids then holds what was read). Never throws; any thread.
  static bool ReadCompleteBackupsAfter(const char* path, int32 after, std::vector<int32>* ids);
  // The id of the directory row of path; -1 when missing and not create.
  // With create, missing parents (the path up to its last '/', the root ""
  // at the top) are created first.
  int64 GetDirectoryID(const char* path, bool create);
  // Deletes directories that hold no version and no child, level by level
  // (at most 51 passes).
  void DeleteUnusedDirectories();

  // ---- Backup runs and jobs ------------------------------------------------

  // A backups row started now in state 0; returns its id.
  int32 StartNewBackup(int32 backupJobID, int64 cleanupIndex);
  // A backups row for a garbage collection (state 4, job 0).
  int32 AddBackupGarbageCollectionEntry();
  void UpdateBackupState(int32 backupID, int state);
  // The first backup in state 0, if any.
  bool CheckIncompleteBackup(int32* backupID);
  // Complete runs, newest first; the caller deletes the list and its items.
  TamberList<BackupInfo>* GetBackupList();
  bool HasBackupHistory();
  bool HasFiles();
  // The job with guid, created with cleanupDays when missing.
  int32 GetBackupJobIDFromGUID(const char* guid, int32 cleanupDays);
  // Every job; the caller deletes the list and its items.
  TamberList<BackupJob>* GetBackupJobs();
  void UpdateBackupJob(int32 backupJobID, int32 cleanupDays);
  void DeleteBackupJob(int32 backupJobID);

  // ---- Chunks and files ----------------------------------------------------

  // The committed block with this MD5: its id (and *cleanupIndex), or -1
  // with *cleanupIndex untouched.
  int64 FindBlockByHash(const uint8_t md5[16], int64* cleanupIndex);
  // Records a chunk whose object has been stored, with all its blocks, in
  // one transaction: call it only after the upload succeeded, so no block
  // row ever names a chunk that is not in the vault. A failed upload simply
  // never commits. On failure nothing of the chunk is left. Throws 83.
  void CommitChunk(int64 chunkID, const CStr& data, const ChunkBlock* blocks, int blockCount);
  // The same with the MD5 of data already known (the upload's own digest),
  // so the chunk is not read once more for it.
  void CommitChunk(int64 chunkID, const CStr& data, const uint8_t dataMD5[16], const ChunkBlock* blocks,
                   int blockCount);
  // Records one file version with its whole block list, or nothing. Throws 83.
  void CommitFile(const ActiveFile& file);

  // ---- Backup search (search database attached) ----------------------------

  void GenerateUnvisitedDirectories(int32 backupJobID);
  void MarkDirectoryVisited(int64 directoryID, const char* path);
  // Marks path and every directory below it (path + "/..."), exactly.
  void MarkDirectoryAndSubDirectoriesVisited(const char* path);
  void InsertMissingFilesFromUnvisited(int32 backupJobID);
  void AddBackupSearchFile(int64 oldFileID, int64 directoryID, const char* fileName, int64 size, int type,
                           int status);
  void DeleteDuplicateBackupSearchFile(int64 directoryID, const char* fileName, int type);
  // The next row after *cursor with a status bit of mask; advances *cursor.
  bool GetNextBackupSearchFile(int64* cursor, int statusMask, BackupSearchFile* record);
  void DeleteBackupSearchFile(int64 backupFileID);
  // Replaces *table with the current versions of the directory.
  void GetBackupDirectoryList(std::vector<PreviousBackupFile>* table, int64 directoryID);

  // ---- Retiring versions and cleanup indexes -------------------------------

  void UpdateFileLastBackupIDandCleanupIndex(int64 fileID, int32 lastBackupID, int64 cleanupIndex);
  void UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(int32 backupID);
  void UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(int32 backupJobID, int32 lastBackupID,
                                                                int64 cleanupIndex);
  void UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(int32 lastBackupID, int64 cleanupIndex);
  void DeleteFilesForAbortedBackup(int32 backupID);
  void UpdateCleanupIndexesForJobByIndex(int32 backupJobID, int64 cleanupIndex);
  // Throws 89 "cleanupDays >= 0" for negative days.
  void UpdateCleanupIndexesForJobByDays(int32 backupJobID, int32 cleanupDays, int64 offset,
                                        int64 fallbackCleanupIndex);

  // ---- Block cleanup: Start, collects, Finish -------------------------------

  void StartFileBlockCleanup();
  void FileBlockCleanupForAbortedBackup(int32 backupID);
  void FileBlockCleanupForLastBackup(int32 backupID);
  void FileBlockCleanupForBackupJobID(int32 backupJobID);
  void FileBlockCleanupForMissingBackupJobs();
  void FinishFileBlockCleanup();
  void FileBlockCleanupForOrphanedBlocks();

  // ---- Garbage collection ---------------------------------------------------

  void UpdateChunksGarbageSize(int64 currentCleanupIndex);
  void CreateRemoveChunksList(int threshold);
  bool GetNextRepackChunk(int64* cursor);
  void GetBlocksToRepackForChunk(int64 chunkID, std::vector<BlockToRepack>* blocks, int64 currentCleanupIndex);
  void InsertRemapping(int64 blockID, int32 length, int64 oldChunkID, int32 oldOffset, int64 newChunkID,
                       int32 newOffset);
  int32 InsertRepackingInstruction(int action, int64 chunkID, int64 totalSize);
  bool GetNextRepackingInstruction(int64* cursor, int* action, int64* chunkID);
  // "old offset\tlength\tnew chunk id\n" per run of blocks that move together.
  CStr GenerateSortMapForRemappingChunk(int64 oldChunkID);
  void InsertNewRemappingChunks();
  void UpdateBlocksRemapping();
  void UpdateChunksDeleteFlag();
  void DeleteFlaggedChunkBlocks();
  int64 CountFlaggedChunks();
  bool GetNextFlaggedChunk(int64* cursor);
  void DeleteFlaggedChunks();
  void DeleteExpiredFiles(int64 currentCleanupIndex);
  void DeleteExpiredBackups(int64 currentCleanupIndex);

  // ---- Restore and listings ------------------------------------------------

  // The first version of path/name visible in the backup (one trailing '/'
  // of path ignored).
  bool GetFileInfoForPathAndFile(int32 backupID, const char* path, const char* fileName, ActiveFile* file);
  // Appends new records (the list's items are the caller's).
  void FileInfoForDirectoryID(int32 backupID, int64 directoryID, TamberList<ActiveFile>* files);
  void SubdirInfoForDirectoryID(int64 directoryID, TamberList<BackupDirectory>* directories);
  std::vector<int64> SubDirsForParentID(int64 directoryID);
  // Appends a record for every folder whose path lies below path (path,
  // separator, more), with the parent its row names, in path order.
  void DirectoriesBelowPath(const char* path, char separator, TamberList<BackupDirectory>* directories);
  // Empties the list (without deleting its items), then appends new
  // records. Throws 103 xDatabaseCorrupt for a block whose offset or
  // length no chunk can have (negative, or 2 GiB and more).
  void GetReassemblyInfoForFileID(int64 fileID, TamberList<FileReassemblyInfo>* blocks);
  // The version with fileID, its block list left empty; false when there
  // is none. Throws 83.
  bool GetFileByID(int64 fileID, ActiveFile* file);
  // The block list of version fileID in stream order, as ActiveFile::blocks
  // holds it (kBlockReusedBit on a block kept for older versions only).
  // Throws 83.
  std::vector<uint64_t> GetFileBlockEntries(int64 fileID);
  void GetBackupDirectories(int64 parentDirectoryID, DirectoryList* list);
  void GetBackupDirectoryFiles(int64 directoryID, int32 backupID, bool includeJunctions, DirectoryList* list);
  void GetBackupDirectorySize(int64 directoryID, int32 backupID, int64* count, int64* size);
  void AddRestoreLogEntry(int32 restoreFromBackupID, int64 deviceID, int64 deviceFileID, int32 backupID,
                          int64 directoryID, const char* fileName, const char* restorePath);
  // Where another name of the same source file was restored to, or "".
  CStr GetRestorePathFromLog(int32 restoreFromBackupID, int64 deviceID, int64 deviceFileID, int32 backupID,
                             int64 directoryID, const char* fileName);

  // ---- Values and checks ----------------------------------------------------

  int64 GetIntKeyValue(const char* key, int64 defaultValue);
  void SetIntKeyValue(const char* key, int64 value);
  // "pragma quick_check;": passes on "ok" (or no row); *result gets the text.
  bool QuickCheck(CStr* result);
  void GetBackupStats(BackupStats* stats);

 private:
  // The compiled statement of index; throws 89 when it is not available
  // (a search or cleanup statement outside its window).
  sqlite3_stmt* Statement(int index);
  // The attached search database's pragmas: its writes are not synced and
  // its journal stays in memory; the vault database's own are left alone.
  void SetSearchPragmas();
  int64 NextID(int64* counter, int maxQuery);
  // Steps statement index once with the named values bound.
  void Run(int index, std::initializer_list<std::pair<const char*, int64>> values);
  // Paging: the first key after *cursor from statement index (its cursor
  // parameter cursorName); advances *cursor.
  bool NextKey(int index, const char* cursorName, int64* cursor);

  int64 lastBlockID;
  int64 lastFileID;
  int64 lastChunkID;
};
