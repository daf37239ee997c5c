#include "manager/OrvaneManager.h"

#include <chrono>
#include <thread>

#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneBulk.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/BackupStream.h"
#include "foundation/port/Power.h"
#include "foundation/port/SystemInfo.h"
#include "foundation/system/TamberTime.h"
#include "config/TamberConfigFile.h"
#include "manager/AsyncDriveMapper.h"
#include "manager/BucketManager.h"
#include "manager/ManagerChangeBridge.h"
#include "manager/ManagerServerHost.h"
#include "net/ProductIdentity.h"
#include "rpc/TXRMethodCall.h"
#include "sync/BucketFileChangesProxy.h"
#include "sync/CloudSyncFsEventsMonitor.h"

namespace {

// Logs keep as long as the user's setting says; this is "for ever" until the
// configuration sets it.
constexpr int kUnlimitedLogDays = 2147483647;

}  // namespace

std::unique_ptr<OrvaneManager> OrvaneManager::Create(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate) {
  return std::make_unique<OrvaneManager>(events, delegate);
}

OrvaneManager::OrvaneManager(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate)
    : settingsFileName(kSettingsFileName), logger(kUnlimitedLogDays), events(events), delegate(delegate) {
  RegisterMethodHandlers();
  RegisterDebugEventReceiver(DebugEventSlot::Manager, this);
  driveMapper = std::make_unique<AsyncDriveMapper>(this);
  driveMapper->StartAsyncThread(false);
  serverHost = std::make_unique<ManagerServerHost>(this);
  SetOVServerHost(serverHost.get());
  changeBridge = std::make_unique<ManagerChangeBridge>();
}

OrvaneManager::~OrvaneManager() {
  // A manager replaced by a new one ("ClearConfig") goes after its successor
  // has registered: only its own registration may go with it.
  UnregisterDebugEventReceiver(DebugEventSlot::Manager, this);
  // The owner has called Shutdown; a disk still running is stopped here so
  // that nothing outlives the configuration it points into.
  std::lock_guard<std::recursive_mutex> guard(lock);
  tasks.RemoveTasks(false);
  while (!buckets.empty()) ShutdownBucket(buckets.back());
  StopServer();
  driveMapper.reset();
  // No server of this manager runs any more.
  ClearOVServerHost(serverHost.get());
}

void OrvaneManager::HandleMethodCall(TXRDispatcher*, TXRMethodCall* call, TXRMethodResponse* response) {
  const char* name = call->GetMethodName();
  const ManagerMethodCallHandler* entry = methodTable.Find(name);
  if (entry == nullptr) OV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", name);
  entry->handler(this, call, response);
}

// ---- Debug events -----------------------------------------------------------------------

void OrvaneManager::OnDebugPrint(const char* text) {
  if (events != nullptr) events->debugPrint(text);
}

void OrvaneManager::OnException(int severity, const OVException* exception, const char* text) {
  if (events != nullptr) events->exception(severity, exception, text);
}

void OrvaneManager::OnClearException(unsigned int activityId) {
  if (events != nullptr) events->clearException(static_cast<int>(activityId));
}

void OrvaneManager::RaiseConfigurationChanged() {
  if (events != nullptr) events->configurationChanged();
}

// ---- Life cycle ------------------------------------------------------------------------

void OrvaneManager::Startup() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (managerState == msStarted) {
      OV_DEBUG_PRINT(1, "Startup() called on manager but state is already started.");
      return;
    }
    if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig != NULL");
  }
  // The login's exchange runs without the lock (Login takes it to apply).
  try {
    Login(true);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig != NULL");
  if (managerState == msStarted) return;
  // A new monitor of remote changes to sync folders; one watching running
  // disks stays, since their disks keep pointers to it.
  if (changeMonitor == nullptr || buckets.empty()) {
    changeMonitor.reset();
    changeMonitor = std::make_unique<CloudSyncFsEventsMonitor>(changeBridge.get());
    changeMonitor->AddObserver(changeBridge.get(), nullptr);
  }
  try {
    StartBuckets(false);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  managerState = msStarted;
  RaiseConfigurationChanged();
}

void OrvaneManager::StartBuckets(bool startDrives) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig != NULL");
  // The directory caches and the channel client keep plain pointers to the
  // proxy: it is replaced only while no disk runs.
  if (changesProxy == nullptr || buckets.empty()) {
    changesProxy.reset();
    changesProxy = std::make_unique<BucketFileChangesProxy>(changeBridge.get());
  }
  for (BucketConfig* bucket = globalConfig->buckets.GetFirst(); bucket != nullptr;
       bucket = globalConfig->buckets.GetNext(bucket)) {
    try {
      StartBucket(bucket, false, false);
    } catch (OVException& e) {
      globalConfig->buckets.EndIteration();
      ShutdownBuckets();
      e.resultCode = bucket->bucketID.GetValue();
      OV_RETHROW(e);
    }
  }
  // A service whose settings say nothing against it serves its disks
  // locally from the start.
  if (startDrives || (globalConfig->securityFlags.GetValue() & 1) == 0) {
    try {
      StartDrives();
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 2, &e, "Error starting the local WebDAV server; network drive functionality may be limited.");
    }
  }
}

bool OrvaneManager::StartBucket(BucketConfig* bucketConfig, bool mapDrive, bool initialSync) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (const std::shared_ptr<BucketManager>& running : buckets) {
    if (running->GetBucketConfig()->bucketName.GetValue() == bucketConfig->bucketName.GetValue()) {
      OV_THROW_FORMAT(xDuplicateBucketInConfig,
                      "The configuration contains two online disks named %s. Orvane will consolidate them into one.",
                      static_cast<const char*>(bucketConfig->bucketName.GetValue()));
    }
  }
  auto bucket = std::make_shared<BucketManager>(bucketConfig, this);
  try {
    const int accountType = bucketConfig->GetAccountType();
    bucket->StartBucket(initialSync, &logger, bandwidthLimiters, accountType == 1 ? &signer : nullptr,
                        GetBandwidthReporter(accountType));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  buckets.push_back(bucket);
  runningBuckets = static_cast<int>(buckets.size());
  if (mapDrive && server.load() != nullptr) QueueMapDrive(bucket);
  return StartChangeBridge(bucket);
}

bool OrvaneManager::StartChangeBridge(const std::shared_ptr<BucketManager>& bucket) {
  BucketConfig* config = bucket->GetBucketConfig();
  const int bucketID = config->bucketID.GetValue();
  changeBridge->AddDisk(bucketID, bucket);
  if (changeMonitor != nullptr) {
    try {
      changeMonitor->StartWatching(config);
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 2, &e, "Unable to start watching bucket for remote changes.");
    }
  }
  if (!config->IsSyncAllowed() && !config->IsNetworkDriveAllowed()) return false;
  if (changesProxy == nullptr || bucket->GetOnlineDisk() == nullptr) return false;
  try {
    const int started = changesProxy->StartObserving(bucketID, BucketManager::GetFileChangeChannelName(*config),
                                                     &bucket->GetOnlineDisk()->GetDirectoryCache());
    return started == 0;
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Unable to start observing bucket for remote changes.");
    return false;
  }
}

void OrvaneManager::StopChangeBridge(const std::shared_ptr<BucketManager>& bucket) {
  BucketConfig* config = bucket->GetBucketConfig();
  const int bucketID = config->bucketID.GetValue();
  if (changesProxy != nullptr && bucket->GetOnlineDisk() != nullptr) {
    try {
      changesProxy->StopObserving(bucketID, &bucket->GetOnlineDisk()->GetDirectoryCache());
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 2, &e, "Unable to stop observing bucket for remote changes.");
    }
  }
  if (changeMonitor != nullptr) {
    try {
      changeMonitor->StopWatching(config);
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 2, &e, "Unable to stop watching bucket for remote changes.");
    }
  }
  // Before the wait for the disk's other holders: the bridge hands out
  // none from here on.
  changeBridge->RemoveDisk(bucketID);
}

std::shared_ptr<BucketManager> OrvaneManager::FindBucketLocked(int bucketID) {
  for (const std::shared_ptr<BucketManager>& bucket : buckets) {
    if (bucket->GetBucketConfig()->bucketID.GetValue() == bucketID) return bucket;
  }
  return nullptr;
}

std::shared_ptr<BucketManager> OrvaneManager::GetBucketManager(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return FindBucketLocked(bucketID);
}

void OrvaneManager::ShutdownBucket(std::shared_ptr<BucketManager> bucket) {
  std::shared_ptr<BucketManager> held = std::move(bucket);
  StopChangeBridge(held);
  for (auto it = buckets.begin(); it != buckets.end(); ++it) {
    if (*it != held) continue;
    buckets.erase(it);
    runningBuckets = static_cast<int>(buckets.size());
    break;
  }
  // Its mount goes before the disk does; the unmap job holds a handle
  // until it has run.
  QueueUnmapDrive(held);
  WaitForDriveMapper();
  // No new handle can be had once the disk has left the list; those handed
  // out earlier are let go by their holders, which never wait for this lock.
  while (held.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  try {
    held->Shutdown();
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Failed to stop online disk");
  }
}

void OrvaneManager::ShutdownBuckets() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  signer.FlushBandwidthReport();
  while (!buckets.empty()) ShutdownBucket(buckets.back());
  try {
    StopServer();
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

void OrvaneManager::Shutdown() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  SetKeepSystemAwake(false);
  tasks.RemoveTasks(false);
  ShutdownBuckets();
  managerState = msStopped;
  reloginTime = 0;
  globalConfig.reset();
  configured = false;
  ++configGeneration;
}

bool OrvaneManager::IsActive() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) return false;
  if (tasks.IsActive()) return true;
  for (const std::shared_ptr<BucketManager>& bucket : buckets) {
    if (bucket->IsActive()) return true;
  }
  return false;
}

void OrvaneManager::SetKeepAwake() { SetKeepSystemAwake(IsActive()); }

void OrvaneManager::Think(int64 now) {
  bool relogin = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig == nullptr) return;
    SetKeepAwake();
    for (size_t i = 0; i < buckets.size(); ++i) buckets[i]->Think(now);
    tasks.Think(now);
    relogin = reloginTime != 0 && reloginTime < now;
  }
  if (relogin) Relogin(now);
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig != nullptr) SetKeepAwake();
}

// ---- Platform -------------------------------------------------------------------------

int OrvaneManager::GetPlatform() { return ProductIdentity::PlatformID(); }
int OrvaneManager::GetWindowsVersion() { return ::GetWindowsVersion(); }
bool OrvaneManager::HasBackupPrivilege() { return port::HaveBackupPrivileges(); }
