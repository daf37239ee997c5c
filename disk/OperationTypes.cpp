/*
 * Maps an operation type number to its element name, display text and display flags through one
 * constant table, with a range-checked lookup for numbers that may come from a received report.
 */
#include "disk/OperationTypes.h"

// A row's position is its type number, so rows must keep the order of the OperationType enum.
// Flags are sums: 6 is bytes (2) plus rate (4), 9 is count (1) plus no cancel (8), 10 is bytes
// plus no cancel.
const OperationTypeInfo kOperationTypes[kOperationTypeCount] = {
    {"CopyFile", "Copy", 6},
    {"Write", "Upload", 6},
    {"DeleteFile", "Delete File", 1},
    {"DeleteDir", "Delete Directory", 1},
    {"CreateDir", "Create Directory", 1},
    {"Read", "Read", 6},
    {"GetDirectoryListing", "Listing directory contents", 1},
    {"CopyDir", "Copy Directory", 1},
    {"SetAttr", "Set Attributes", 1},
    {"ChkDsk", "Checking data consistency", 1},
    {"ArchiveCleanup", "Archive Cleanup", 1},
    {"WriteCache", "Cache Write", 6},
    {"StartUpdate", "Start Update", 6},
    {"WriteUpdate", "Update Upload", 6},
    {"MoveFile", "Move", 6},
    {"MoveDir", "Move Directory", 1},
    {"None", "None", 1},
    {"BackupSearch", "Backup Search", 2},
    {"Backup", "Backup", 6},
    {"BackupCleanup", "Backup Cleanup", 1},
    {"Restore", "Restore", 6},
    {"DeleteBucket", "Delete Online Disk", 1},
    {"UpgradeBucket", "Upgrade Online Disk", 1},
    {"OpenBackupDB", "Downloading and decompressing backup database", 6},
    {"UploadBackupDB", "Uploading backup database", 6},
    {"CompressBackupDB", "Compressing backup database", 10},
    {"SyncFiles", "Sync", 6},
    {"DeleteVault", "Deleting backup vault", 1},
    {"BlockBackup", "Running backup job", 2},
    {"BlockBackupUpload", "Backup Upload", 6},
    {"VerifyDB", "Verifying backup database", 9},
    {"BackupOptimization", "Optimizing backup vault", 1},
};

const OperationTypeInfo& GetOperationTypeInfo(int opType) {
  // The valid range is 0 to 31; both -1 and 32 get row 16.
  if (opType < 0 || opType >= kOperationTypeCount) return kOperationTypes[kOpNone];
  return kOperationTypes[opType];
}
