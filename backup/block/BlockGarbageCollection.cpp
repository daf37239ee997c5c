#include "backup/block/BlockBackupManager.h"

void BlockBackupManager::ExecuteGarbageCollection(BackupOperationGarbageCollection* op) {
  ReportUnsupported(op, op->IsOptimization() ? "Backup vault optimization" : "Garbage collection");
}
