// The records of the backup-vault storage: what the vault operations of an
// online disk (OrvaneBase, slots 29 to 45) read back from the objects of a
// vault.
//
// Each record lives in a list of its kind; a list returned by the disk is new
// and belongs to the caller, and deleting the list deletes its records.
//
// Thread rule: records and lists are plain values of the thread that holds
// them (the lists carry no lock).
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

// A list that owns its records: its destructor deletes them.
template <class Record>
class VaultRecordList : public TamberList<Record, TNullMutex> {
 public:
  VaultRecordList() = default;
  ~VaultRecordList() override { this->RemoveAll(true); }
};

// A vault as its name object announces it.
class BackupVaultInfo : public TamberListLinks<BackupVaultInfo> {
 public:
  CStr backupGUID;
  // The installation and computer that own the vault.
  CStr configGUID;
  CStr machineID;
  // Decoded from the name-safe Base64 of the object name.
  CStr computerName;
  // The vault's creation time in Unix seconds; 0 when the name has none.
  int32 timeStamp = 0;
};

// One garbage-collection journal object.
class BackupGCJournalInfo : public TamberListLinks<BackupGCJournalInfo> {
 public:
  CStr vaultGUID;
  int32 backupID = 0;
  // The object's size in bytes.
  int64 size = 0;
};

// One vault database copy: all the blocks of one backup id, merged.
class BackupDatabaseInfo : public TamberListLinks<BackupDatabaseInfo> {
 public:
  CStr vaultGUID;
  int32 backupID = 0;
  // The total size of the blocks merged so far.
  int64 size = 0;
  int32 blockCount = 1;
  // A garbage-collection journal of the same backup id exists.
  bool hasJournal = false;

  // Same vault and same backup id: blocks of one database.
  bool CanMerge(const BackupDatabaseInfo& other) const;
  // Adds other's size and one block. Throws 89 xAssertFailed
  // "CanMerge(other)" for a record of another database.
  void MergeWith(const BackupDatabaseInfo& other);
};

// One chunk object of a vault.
class ChunkFileInfo : public TamberListLinks<ChunkFileInfo> {
 public:
  CStr vaultGUID;
  int64 chunkIndex = 0;
  // The object's size in bytes.
  int64 size = 0;
};

using BackupVaultInfoList = VaultRecordList<BackupVaultInfo>;
using BackupDatabaseInfoList = VaultRecordList<BackupDatabaseInfo>;
using BackupGCJournalInfoList = VaultRecordList<BackupGCJournalInfo>;
using ChunkFileInfoList = VaultRecordList<ChunkFileInfo>;
