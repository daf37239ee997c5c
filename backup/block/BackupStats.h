// BackupStats: the usage summary of one backup vault that the monitor shows:
// file versions and bytes of the current backup and of older versions, bytes
// of stored blocks in each group, and the garbage in the chunk objects. The
// service fills it from the vault database (BackupDB::GetBackupStats) and
// sends it as "backupStats" XML; the monitor reads it back with this class.
//
// A plain value: no lock; one thread at a time. Nothing throws.
#pragma once

#include "foundation/TamberTypes.h"
#include "rpc/TXRSerializable.h"

class BackupStats : public TXRDirectlySerializable {
 public:
  BackupStats() = default;
  BackupStats(const BackupStats&) = default;
  BackupStats& operator=(const BackupStats&) = default;
  virtual ~BackupStats() = default;

  // Appends "<backupStats currentBackupFiles='..' ... garbageSize='..'  />".
  void SerializeTo(CStr& out) const override;
  // Reads the child element "backupStats" of element (any letter case);
  // without one nothing changes. A missing attribute reads as 0. element
  // may be null.
  void DeserializeFrom(const TXMLElement* element) override;
  void Clear();

  // Versions with cleanup index 2000000000 (current) or 1999999999 (kept
  // forever), and the others.
  int32 currentBackupFiles = 0;
  int32 oldBackupFiles = 0;
  // Sums of the whole stream sizes of those versions.
  int64 currentBackupTotalSize = 0;
  int64 oldBackupTotalSize = 0;
  // Stored bytes of blocks in use by the current backup, and of every other
  // block (kept-forever blocks included).
  int64 currentBackupBlockSize = 0;
  int64 oldBackupBlockSize = 0;
  // Garbage in chunks as the last garbage collection computed it.
  int64 garbageSize = 0;
};
