// OVLoggerProxy: the monitor's reader of the service's logs. Each operation
// is one call "logger.<name>" addressed to a logger object the service made
// for this client ("logger.Create"); the XML text of the reply is read back
// into the records the service's own logger produces.
//
// Ownership: results are new objects owned by the caller. Deleting the proxy
// sends "logger.Delete" (failures only logged).
//
// Thread rule: one thread at a time per proxy (the log viewer's); calls use
// the process-wide transport.
//
// Failures: transport failures (109, 134) and the service's faults pass
// unchanged from every loading operation; an unreadable reply throws 10
// xXMLParseFailed naming the operation. GetLastModifiedTime never throws.
#pragma once

#include <memory>

#include "config/IOVLogger.h"

class OVLoggerProxy : public IOVLogger {
 public:
  // "logger.Create". A fault of the service gets this location added;
  // other failures pass unchanged.
  static std::unique_ptr<OVLoggerProxy> Create();
  ~OVLoggerProxy() override;
  OVLoggerProxy(const OVLoggerProxy&) = delete;
  OVLoggerProxy& operator=(const OVLoggerProxy&) = delete;

  // 0 when the call fails.
  int64 GetLastModifiedTime() override;
  FoundFileList* EnumerateOperationLogFiles() override;
  OperationLog* LoadOperationLog(const char* fileName) override;
  // Never null: an empty history gives an empty list. Texts longer than
  // their record fields are cut to fit.
  BackupLogList* LoadBackupLog() override;
  OperationLog* LoadBackupOperationLog(int backupJobID) override;

  int GetObjectHandle() const { return objectHandle_; }

 private:
  explicit OVLoggerProxy(int handle) : objectHandle_(handle) {}

  int objectHandle_;
};
