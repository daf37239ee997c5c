#include "backup/block/BlockBackupManager.h"

void BlockBackupManager::ExecuteRestore(BackupOperationRestore* op) { ReportUnsupported(op, "Restore"); }
