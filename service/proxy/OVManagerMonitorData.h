// OVManagerMonitorData: the monitor's record of the service's status, as the
// last event poll found it. The service-connection thread writes it after
// each poll; the main window reads it. Both do so only under `lock`.
//
// Ownership: the record owns its reports and its last backup-log entry.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "config/IOVLogger.h"
#include "disk/OperationReport.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

struct OVManagerMonitorData {
  // One online disk's running operations.
  struct OperationReportPair {
    OperationReportPair(int id, std::unique_ptr<OperationReport> report)
        : bucketID(id), activeReport(std::move(report)) {}
    virtual ~OperationReportPair() = default;
    int bucketID;
    std::unique_ptr<OperationReport> activeReport;
  };

  std::recursive_mutex lock;

  bool isActive = false;
  bool isConfigured = false;
  bool isOnline = false;
  // One pair per online disk the status named, in the service's order.
  std::vector<std::unique_ptr<OperationReportPair>> operationReports;
  // The queued operations of the disk named by pendingReportBucketID; null
  // when the status did not name that disk.
  std::unique_ptr<OperationReport> pendingOperationReport;
  // Set by the main window; the poll only reads it.
  int pendingReportBucketID = 0;
  CStr nextBackupJobName;
  bool nextBackupJobSchedule = false;
  int64 nextBackupJobTime = 0;
  int64 serverTime = 0;
  // The latest finished run, kept until the service reports a newer one.
  std::unique_ptr<_BackupLog> lastBackupLogEntry;
};
