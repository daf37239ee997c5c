/*
 * Adapts an OrvaneManager to the interface the service host drives, by forwarding calls to the one
 * manager it owns. RegisterServiceManager puts Create into the host's factory slot, and the host
 * goes through it both for its first manager and for a replacement. The only state added here is a
 * flag that tells the destructor whether Shutdown was already called.
 */
#include "service/glue/ServiceManager.h"

#include "service/api/OVServiceServer.h"
#include "service/glue/HostSwitches.h"
#include "service/host/ManagerFactory.h"
#include "service/host/OVService.h"

ServiceManager::ServiceManager(std::unique_ptr<OrvaneManager> manager) : manager_(std::move(manager)) {}

ServiceManager::~ServiceManager() {
  if (!shutDown_.load()) manager_->Shutdown();
}

std::shared_ptr<IOVManager> ServiceManager::Create(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate) {
  ApplyHostSwitches();
  // A root service may take a cache folder of the account it serves; that
  // account is the one its port answers.
  if (auto* service = dynamic_cast<OVService*>(delegate)) {
    // Set before the manager is built, since Create below is not given the owner. The service gets
    // here from its own constructor, after it has made the server asked for here.
    OrvaneManager::SetServiceOwner(service->GetServer().GetAccess().GetOwner());
  }
  return std::make_shared<ServiceManager>(OrvaneManager::Create(events, delegate));
}

void ServiceManager::HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) {
  manager_->HandleMethodCall(dispatcher, call, response);
}

bool ServiceManager::LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                const char* overrideFileName) {
  return manager_->LoadConfig(password, forceLoadOnProtectedKeyFailure, overrideFileName);
}

void ServiceManager::Startup() { manager_->Startup(); }

void ServiceManager::Shutdown() {
  // Set before the call, so that the destructor does not shut down again even if this throws. A
  // repeated Shutdown still reaches the manager.
  shutDown_.store(true);
  manager_->Shutdown();
}

void ServiceManager::Think(int64 now) { manager_->Think(now); }

bool ServiceManager::IsConfigured() { return manager_->IsConfigured(); }

bool ServiceManager::IsActive() { return manager_->IsActive(); }

// Any other state counts as not started; the service's loop relies on this to turn its
// "unconfigured" status into "running".
bool ServiceManager::IsStarted() { return manager_->GetManagerState() == msStarted; }

std::unique_ptr<GlobalConfig> ServiceManager::GetActiveConfiguration() { return manager_->GetActiveConfiguration(); }

bool ServiceManager::BackupConfig() { return manager_->BackupConfig(); }

void ServiceManager::DeleteConfig() { manager_->DeleteConfig(); }

bool ServiceManager::GetNextBackupJobInfo(int64& nextTime, CStr& jobName) {
  return manager_->GetNextBackupJobInfo(&nextTime, &jobName);
}

std::unique_ptr<_BackupLog> ServiceManager::GetLastBackupLogEntry(int64& lastModified) {
  return manager_->GetLastBackupLogEntry(lastModified);
}

std::unique_ptr<OperationReport> ServiceManager::GetActiveOperationReport(int bucketID) {
  return manager_->GetActiveOperationReport(bucketID);
}

std::unique_ptr<OperationReport> ServiceManager::GetPendingOperationReport(int bucketID) {
  return manager_->GetPendingOperationReport(bucketID);
}

void RegisterServiceManager() { RegisterManagerFactory(&ServiceManager::Create); }
