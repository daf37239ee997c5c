#include "backup/block/BlockBackupManager.h"

void BlockBackupManager::ExecuteBackupSearch(BackupOperationRunBackupSearch* op) {
  ReportUnsupported(op, "Backup search");
}
