// The plain records the vault database fills or takes: one file version with
// its block list, backups and backup jobs, directories, where a version's
// blocks lie, the blocks a repack keeps, the rows of a backup search, and the
// blocks of a chunk being committed. All are owned by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

// In lastbackupid: the version is in the newest backup. In cleanupindex: in
// use by the newest backup, never expires while so.
constexpr int64 kCurrentBackupMarker = 2000000000;
// In cleanupindex: kept forever (a job that keeps old versions without limit).
constexpr int64 kKeepForeverCleanupIndex = 1999999999;
// Bit 63 of a block-list entry: the block was found with an older cleanup
// index and is in use again.
constexpr uint64_t kBlockReusedBit = 0x8000000000000000ULL;
// Seconds of one cleanup week.
constexpr int64 kCleanupWeekSeconds = 604800;

// The cleanup week of time t (Unix seconds) in a vault with offset gcOffset.
inline int64 CleanupWeekOf(int64 t, int64 gcOffset) { return (t + gcOffset) / kCleanupWeekSeconds; }
// The cleanup index of t moved on by days; kKeepForeverCleanupIndex for -1.
inline int64 CleanupIndexAfterDays(int64 t, int days, int64 gcOffset) {
  if (days == -1) return kKeepForeverCleanupIndex;
  return (t + static_cast<int64>(days) * 86400 + gcOffset) / kCleanupWeekSeconds;
}

// One version of a file or directory entry (a files row without lastbackupid
// and cleanupindex) and its block list in stream order.
struct ActiveFile : TamberListLinks<ActiveFile> {
  int64 fileid = 0;
  int64 directoryid = 0;
  CStr filename;
  CStr metadata;   // exact bytes; empty is stored as NULL
  int64 size = 0;
  int64 dataoffset = 0;
  int type = 0;    // 1 directory, 2 reparse point, 4 symbolic link
  int64 lastmodified = 0;
  int addedinbackupid = 0;
  int backupjobid = 0;
  int64 deviceid = 0;
  int64 devicefileid = 0;
  CStr blockdata;  // inline stream bytes; empty is stored as NULL
  // Block ids; bit 63 (kBlockReusedBit) marks a block found with an older
  // cleanup index.
  std::vector<uint64_t> blocks;
};

struct BackupInfo : TamberListLinks<BackupInfo> {
  int32 backupID = 0;
  int64 startTime = 0;
};

struct BackupJob : TamberListLinks<BackupJob> {
  int32 backupjobid = 0;
  CStr backupjobguid;
  int32 cleanupdays = 0;
};

struct BackupDirectory : TamberListLinks<BackupDirectory> {
  int64 directoryid = 0;
  CStr path;
  // Filled by BackupDB::DirectoriesBelowPath only (-1 for none).
  int64 parentdirectoryid = -1;
};

struct FileReassemblyInfo : TamberListLinks<FileReassemblyInfo> {
  int64 chunkid = 0;
  int32 chunkoffset = 0;
  int32 size = 0;
  // The MD5 of the block's plain bytes, which a restore checks them against.
  uint8_t md5[16] = {};
};

struct BlockToRepack {
  int64 blockid = 0;
  int32 chunkoffset = 0;
  int32 size = 0;
  int32 cleanupindex = 0;
};

// A backupfiles row as a backup run reads it, with its directory's path.
struct BackupSearchFile {
  int64 backupfileid = 0;
  int64 oldfileid = -1;
  int64 size = 0;
  CStr path;
  CStr filename;
  int type = 0;
  int status = 0;  // 1 new, 2 missing, 4 updated
};

// A current version of a directory as the search compares it.
struct PreviousBackupFile {
  int64 fileid = 0;
  CStr filename;
  int64 lastmodified = 0;
  int64 size = 0;        // of the stored stream
  int64 dataoffset = 0;  // stream bytes before the file's data
  int type = 0;
  int backupjobid = 0;
  int addedinbackupid = 0;  // the backup that stored the version
};

// One block of a chunk being committed: its id, the MD5 of its plain bytes,
// its stored length and its offset in the chunk.
struct ChunkBlock {
  int64 blockid = 0;
  uint8_t md5[16] = {};
  int32 size = 0;
  int32 offset = 0;
};
