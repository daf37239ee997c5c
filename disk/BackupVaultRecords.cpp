/*
 * Folds block records of one vault database into a running total, counting each merged record as
 * one block.
 */
#include "disk/BackupVaultRecords.h"

#include "foundation/errors/OVException.h"

bool BackupDatabaseInfo::CanMerge(const BackupDatabaseInfo& other) const {
  return backupID == other.backupID && vaultGUID.EqualsCStr(other.vaultGUID);
}

void BackupDatabaseInfo::MergeWith(const BackupDatabaseInfo& other) {
  OV_ASSERT(CanMerge(other));
  size += other.size;
  ++blockCount;
}
