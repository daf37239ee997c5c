#include "backup/block/BlockBackupManager.h"

void BlockBackupManager::ExecuteBackup(BackupOperationRunBackup* op) { ReportUnsupported(op, "Block backup"); }
