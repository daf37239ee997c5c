// IBackupJobOracle: the file counter of a backup job as the selection dialog
// sees it, whether the oracle lives in this process or behind the "bjo."
// calls of the monitor's proxy.
//
// Thread rule: one caller at a time (the dispatcher serves one call at a
// time for one object); the counts may be read while the counter runs.
#pragma once

#include "foundation/TamberTypes.h"

class BackupDirectoryConfig;

class IBackupJobOracle {
 public:
  virtual ~IBackupJobOracle() = default;

  // Starts counting the files and bytes of directory (borrowed: the counter
  // works on its own copy) on a worker thread, replacing a running count.
  // countTypes also counts the files per type. Throws what the copy throws
  // (std::bad_alloc).
  virtual void StartBackupEnumeration(const BackupDirectoryConfig* directory, bool countTypes) = 0;
  // Stops and forgets the count; nothing when there is none.
  virtual void CancelBackupEnumeration() = 0;
  // The files the backup would take and their bytes so far (excluded files
  // not counted); 0 and 0 without a count.
  virtual void GetEnumerationCounts(int& count, int64& size) = 0;
  // True while a count runs.
  virtual bool BackupEnumerationActive() = 0;
};
