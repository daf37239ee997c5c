// ServiceManager: the manager as the service host sees it. It holds an
// OrvaneManager and answers IOVManager with it, so that the host, built
// without the manager, drives the real one; OrvaneMonitor registers its
// factory at start (RegisterServiceManager).
//
// Ownership: the service holds it by shared pointer (IOVManager.h); it owns
// its OrvaneManager and deletes it after Shutdown.
//
// Thread rule: as OrvaneManager: every operation from any thread.
//
// Failures: what the manager throws (OrvaneManager.h).
#pragma once

#include <atomic>
#include <memory>

#include "manager/OrvaneManager.h"
#include "service/api/IOVManager.h"

class ServiceManager : public IOVManager {
 public:
  explicit ServiceManager(std::unique_ptr<OrvaneManager> manager);
  // Shuts the manager down when the service has not, then deletes it.
  ~ServiceManager() override;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // The factory the service host calls: applies the host switches, tells
  // the manager the service's owner (when delegate is the service object)
  // and builds a manager reporting to events. Throws what the manager's
  // construction throws.
  static std::shared_ptr<IOVManager> Create(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate);

  OrvaneManager& GetManager() { return *manager_; }

  // TXRCallable: the "mgr." calls.
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) override;

  bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure, const char* overrideFileName) override;
  void Startup() override;
  void Shutdown() override;
  void Think(int64 now) override;
  bool IsConfigured() override;
  bool IsActive() override;
  bool IsStarted() override;
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override;
  bool BackupConfig() override;
  void DeleteConfig() override;
  bool GetNextBackupJobInfo(int64& nextTime, CStr& jobName) override;
  std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int64& lastModified) override;
  std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID) override;
  std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID) override;

 private:
  std::unique_ptr<OrvaneManager> manager_;
  std::atomic<bool> shutDown_{false};
};

// Registers ServiceManager::Create as the service's manager factory. Main
// thread, before the service object is created.
void RegisterServiceManager();
