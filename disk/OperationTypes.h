// The operation types every online-disk operation, manager task and queued
// operation is numbered by. The monitor reads the numbers and the display
// flags; the element names appear in the operation report document and in
// log lines.
#pragma once

enum OperationType {
  kOpCopyFile = 0,
  kOpWrite = 1,
  kOpDeleteFile = 2,
  kOpDeleteDir = 3,
  kOpCreateDir = 4,
  kOpRead = 5,
  kOpGetDirectoryListing = 6,
  kOpCopyDir = 7,
  kOpSetAttr = 8,
  kOpChkDsk = 9,
  kOpArchiveCleanup = 10,
  kOpWriteCache = 11,
  kOpStartUpdate = 12,
  kOpWriteUpdate = 13,
  kOpMoveFile = 14,
  kOpMoveDir = 15,
  kOpNone = 16,
  kOpBackupSearch = 17,
  kOpBackup = 18,
  kOpBackupCleanup = 19,
  kOpRestore = 20,
  kOpDeleteBucket = 21,
  kOpUpgradeBucket = 22,
  kOpOpenBackupDB = 23,
  kOpUploadBackupDB = 24,
  kOpCompressBackupDB = 25,
  kOpSyncFiles = 26,
  kOpDeleteVault = 27,
  kOpBlockBackup = 28,
  kOpBlockBackupUpload = 29,
  kOpVerifyDB = 30,
  kOpBackupOptimization = 31,
  kOperationTypeCount = 32,
};

// Display flags read by the monitor.
inline constexpr int kOpFlagCount = 1;      // progress is a plain count
inline constexpr int kOpFlagBytes = 2;      // progress counts bytes
inline constexpr int kOpFlagRate = 4;       // show a transfer rate
inline constexpr int kOpFlagNoCancel = 8;   // no cancel button

struct OperationTypeInfo {
  const char* name;         // element name
  const char* displayText;  // shown by the monitor
  int flags;
};

// The 32 rows, indexed by type.
extern const OperationTypeInfo kOperationTypes[kOperationTypeCount];

// The row of opType; a number outside the table gets the "None" row, so a
// damaged or foreign number never names an element outside the table.
const OperationTypeInfo& GetOperationTypeInfo(int opType);
