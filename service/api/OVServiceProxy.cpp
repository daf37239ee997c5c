/*
 * Answers the entry calls of a monitor and turns the manager's callbacks into queued XML events. A
 * call enters through HandleMethodCall, which lets Hello, Ping and an owner's ClearConfig through
 * first, then checks the greeting, then branches on the exact method name; refusals leave as
 * OVException. Events take the other direction: each callback builds its payload and hands it to
 * QueueEvent, and a later GetEvents takes the queued text out. The manager, its handle, the
 * greeted callers and the selection handles share one lock, which is not recursive, so code that
 * holds it must not call GetManager, SetManager or the other locking methods.
 */
#include "service/api/OVServiceProxy.h"

#include <cstring>
#include <utility>

#include "backup/selection/BackupJobOracle.h"
#include "backup/selection/BackupSelectionController.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/IOVLogger.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "config/TamberLogger.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/ProductIdentity.h"
#include "net/TamberOnlineCheck.h"
#include "rpc/TXRException.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"
#include "rpc/TXRValueArray.h"
#include "service/api/TXRDispatcher.h"

namespace {

bool AskOnlineCheck() { return TamberOnlineCheck::Instance().CheckOnline(true, nullptr); }

// Compares without an early exit, so that the time of a refusal tells
// nothing about how much of the password was right.
bool EqualSecret(const CStr& given, const CStr& expected) {
  // The loop runs over the longer text and the shorter one is padded with zeros. Differing lengths
  // set the flag at the start, so a text that merely ends in extra zero bytes is still refused.
  const int n = given.Len() > expected.Len() ? given.Len() : expected.Len();
  unsigned char differ = given.Len() == expected.Len() ? 0 : 1;
  for (int i = 0; i < n; ++i) {
    const unsigned char a = i < given.Len() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.Len() ? static_cast<unsigned char>(expected[i]) : 0;
    // Differences are only ever added: for "abc" against "abd" the last step gives 0x63 ^ 0x64 =
    // 0x07, and no later equal byte can clear it.
    differ |= static_cast<unsigned char>(a ^ b);
  }
  return differ == 0;
}

// The methods of the service's objects, by prefix, and the call that gives
// a caller the handle they need.
struct ObjectMethodFamily {
  // Includes the final dot, so that a name such as "mgrX" does not match "mgr.".
  const char* prefix;
  // Carries its article, because it is placed as it stands before the word "handle" in the fault
  // text.
  const char* handleKind;
  const char* source;
};

// Null when no prefix fits. "logger.Create", "backupsel.Create" and "bjo.Create" fit a prefix too,
// so the caller must have compared those names before it asks here.
const ObjectMethodFamily* FindObjectMethodFamily(const CStr& method) {
  static const ObjectMethodFamily kFamilies[] = {
      {"mgr.", "a manager", "ManagerRetain"},
      {"logger.", "a logger", "logger.Create"},
      {"backupsel.", "a backup selection", "backupsel.Create"},
      {"bjo.", "a backup job oracle", "bjo.Create"},
  };
  for (const ObjectMethodFamily& family : kFamilies) {
    if (std::strncmp(method, family.prefix, std::strlen(family.prefix)) == 0) return &family;
  }
  return nullptr;
}

}  // namespace

OVServiceProxy::OVServiceProxy(TXRDispatcher& dispatcher)
    : SimpleEventQueue(kQueueLimitBytes), dispatcher_(dispatcher), onlineProbe_(&AskOnlineCheck) {
  int uid = -1;
  int gid = -1;
  GetProcessUserIds(uid, gid);
  serviceAccount_.store(uid);
}

// Reads the handle without the lock, so no worker or manager thread may still be using the proxy;
// OVServiceServer stops its workers in its own destructor, which runs before this one.
OVServiceProxy::~OVServiceProxy() {
  // The table must not go on naming a manager whose proxy (its events sink)
  // is gone.
  if (managerHandle_ != -1) dispatcher_.UnregisterHandle(managerHandle_);
}

// A plain pointer that the proxy neither owns nor locks, so it must be set before requests are
// served and stay valid while they are.
void OVServiceProxy::SetService(OVServiceHost* host) { host_ = host; }

// Null puts the default back, so the stored pointer can be called without a check.
void OVServiceProxy::SetOnlineProbe(OnlineProbe probe) { onlineProbe_.store(probe != nullptr ? probe : &AskOnlineCheck); }

void OVServiceProxy::SetManager(std::shared_ptr<IOVManager> manager) {
  // Locals are destroyed in reverse order: being declared before the guard, this one drops the old
  // manager only after the mutex is free. Declared below it, a manager's destructor could run
  // under the lock.
  std::shared_ptr<IOVManager> previous;  // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  // Handle and manager change under one lock, so no reader of either sees the new one paired with
  // the old other.
  dispatcher_.UnregisterHandle(managerHandle_);
  managerHandle_ = manager ? dispatcher_.RegisterShared(manager, true) : -1;
  // Comes after RegisterShared, since the move leaves the parameter empty.
  previous = std::exchange(manager_, std::move(manager));
}

std::shared_ptr<IOVManager> OVServiceProxy::GetManager() {
  std::lock_guard<std::mutex> guard(lock_);
  // The copy shares ownership, so a caller can go on using the manager after the lock is released,
  // even if SetManager replaces it meanwhile.
  return manager_;
}

int OVServiceProxy::RetainManager() {
  std::vector<int> revoked;
  int handle = -1;
  {
    // The handle swap and the taking of the selection list form one step: two clients retaining at
    // once each get their own handle, and only the later one stays valid.
    std::lock_guard<std::mutex> guard(lock_);
    // The new handle first, so that the manager is never without one.
    handle = manager_ ? dispatcher_.RegisterShared(manager_, true) : -1;
    dispatcher_.UnregisterHandle(managerHandle_);
    managerHandle_ = handle;
    // Leaves the member list empty. With 7 and 9 held, both move to the local list and are revoked
    // below, while controllers noted from now on wait for the next retain.
    revoked.swap(selectionHandles_);
  }
  // Outside the lock: a controller may take a while to stop its search, and
  // a request still using one keeps it until that request is answered.
  for (const int selection : revoked) dispatcher_.UnregisterHandle(selection);
  return handle;
}

void OVServiceProxy::CreateSelectionController(TXRDispatcher* dispatcher, TXRMethodCall* call,
                                               TXRMethodResponse* response) {
  // Asked first because it throws for an unknown caller, so that no controller is made without a
  // reader.
  const CStr reader = CallerSID();
  const int handle = BackupSelectionController::CreateFromCall(dispatcher, call, response,
                                                               &TXRDispatcher::RegisterCallableHook, reader);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Without this the list would grow with each dialog opened between two retains. With 4 and 7
    // held and 4 already deleted, a new handle 9 leaves 7 and 9.
    std::erase_if(selectionHandles_, [this](int held) { return !dispatcher_.HoldsHandle(held); });
    selectionHandles_.push_back(handle);
  }
}

int OVServiceProxy::GetManagerHandle() {
  std::lock_guard<std::mutex> guard(lock_);
  return managerHandle_;
}

bool OVServiceProxy::HasGreeted(int64 uid) {
  std::lock_guard<std::mutex> guard(lock_);
  return greeted_.count(uid) != 0;
}

CStr OVServiceProxy::CallerSID() {
  const TXRCaller caller = TXRDispatcher::CurrentCaller();
  // The selection lists what its reader may read; an unknown reader would
  // read with the service's own rights, which is what must never happen.
  if (caller.uid < 0) OV_THROW(xAccessDenied, "The caller's account is unknown");
  // Uid 1000 becomes "S-1-22-1-1000".
  return CStr::FromFormat("S-1-22-1-%I64d", caller.uid);
}

// The order of the tests is the access rule: whatever stands above the HasGreeted check is open
// without a greeting, so a new method belongs below it. Hello adds nothing to the response; its
// success is the absence of an exception.
void OVServiceProxy::HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) {
  const CStr& method = call->GetMethodName();
  const int64 caller = TXRDispatcher::CurrentCaller().uid;
  try {
    if (method.Equals("Hello")) {
      Hello(call, caller);
      return;
    }
    if (method.Equals("Ping")) {
      response->AddParam("return", "pong");
      return;
    }
    // The owners of the settings file may remove it without the password
    // they lost: the prompt's "Clear..." comes before any greeting.
    if (method.Equals("ClearConfig") && caller >= 0 && (caller == 0 || caller == serviceAccount_.load())) {
      ClearConfig();
      return;
    }
    if (!HasGreeted(caller)) {
      OV_THROW_FORMAT(xMethodCallBeforeHello, "Method call received but hello must come first: %s",
                      static_cast<const char*>(method));
    }
    // Reached by greeted callers who are neither root nor the service account; if a monitor
    // password was set when they greeted, they have given it.
    if (method.Equals("ClearConfig")) {
      ClearConfig();
    } else if (method.Equals("ManagerRetain")) {
      retainCount_.fetch_add(1);
      response->AddParamInt("objectHandle", RetainManager());
    } else if (method.Equals("ManagerRelease")) {
      retainCount_.fetch_sub(1);
    } else if (method.Equals("GetEvents")) {
      GetEvents(call, response);
    } else if (method.Equals("SetDebugLevel")) {
      // The level is global to the process, so it changes logging for all callers and not just
      // this one.
      g_debugLevel.store(call->GetParamInt("level"));
    } else if (method.Equals("GetLastConfigFileName")) {
      response->AddParam("return", TamberConfigFile::GetLastConfigFileName());
    } else if (method.Equals("logger.Create")) {
      CreateLogger(response);
    } else if (method.Equals("backupsel.Create")) {
      CreateSelectionController(dispatcher, call, response);
    } else if (method.Equals("bjo.Create")) {
      const CStr reader = CallerSID();
      BackupJobOracle::CreateFromCall(dispatcher, call, response, &TXRDispatcher::RegisterCallableHook, reader);
    } else if (const ObjectMethodFamily* family = FindObjectMethodFamily(method)) {
      // An object's method reached the service itself: the caller left out
      // the handle, which is what it must be told.
      OV_THROW_FORMAT(xBadObjectHandle,
                      "Method %s needs %s handle: call %s first and pass the handle it answers as \"objectHandle\".",
                      static_cast<const char*>(method), family->handleKind, family->source);
    } else {
      OV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", static_cast<const char*>(method));
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// The greeting is recorded as the last step, so a throw from any check leaves the caller as it
// was. A failed repeat does not withdraw an earlier greeting, and a successful repeat changes
// nothing.
void OVServiceProxy::Hello(TXRMethodCall* call, int64 caller) {
  const CStr name = call->GetParamString("name");
  if (!name.Equals(ProductIdentity::kProductName)) {
    OV_THROW_FORMAT(xHelloMismatch, "Frontend/service product mismatch: Frontend: %s; Service: %s",
                    static_cast<const char*>(name), ProductIdentity::kProductName);
  }
  const int major = call->GetParamInt("major");
  // Must be equal, so a newer major is refused just like an older one.
  if (major != kProtocolMajor) {
    OV_THROW_FORMAT(xHelloMismatch, "Frontend/service protocol version mismatch: Frontend: %d; Service: %d", major,
                    kProtocolMajor);
  }
  const int minor = call->GetParamInt("minor");
  // A different build never refuses the greeting; it is only reported, and only from debug level 3
  // up.
  if (minor != ProductIdentity::kBuildNumber && g_debugLevel >= 3) {
    // Built but not thrown: it only carries the code and text into ReportError.
    OVException mismatch(xHelloMismatch, __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(xHelloMismatch), nullptr,
                         "Your frontend software version does not match your server software version. Some features "
                         "may not work properly unless you are running the same version.");
    TDebugLogLock logLock;
    ReportError(2, &mismatch, "%s",
                minor < ProductIdentity::kBuildNumber ? "Frontend software is an older version than running service"
                                                      : "Frontend software is a newer version than running service");
  }
  const std::shared_ptr<IOVManager> manager = GetManager();
  // With no manager, or one not yet configured, there is no password to compare and the greeting
  // goes through without one.
  if (manager && manager->IsConfigured()) {
    const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
    // Only the one bit counts: flags 0x12 ask for the password, flags 0x02 do not.
    if (config && (config->GetSecurityFlags() & kSecurityFlagMonitorPassword) != 0) {
      // A missing parameter is refused before it is read, with the same fault as a wrong password.
      if (!call->ContainsParam("password") ||
          !EqualSecret(call->GetParamString("password"), config->GetSettingsPassword())) {
        OV_THROW(xSettingsPasswordInvalid, "Password required to connect monitor");
      }
    }
  }
  // Taken only here because GetManager above locks the same mutex; locking at the top of the
  // method would deadlock.
  std::lock_guard<std::mutex> guard(lock_);
  greeted_.insert(caller);
}

void OVServiceProxy::ClearConfig() {
  const std::shared_ptr<IOVManager> manager = GetManager();
  // The host is checked before anything is deleted, for without it no new manager could follow the
  // deleted settings.
  if (!manager || host_ == nullptr) OV_THROW(xManagerNotAvailable, "No manager to clear");
  // The settings file is the user's whole configuration: it goes only once a
  // copy of it exists.
  if (!manager->BackupConfig()) {
    OV_THROW(xConfigBackupFailed, "The settings file could not be backed up; it was not deleted");
  }
  manager->DeleteConfig();
  // Must be called without the lock, since the host installs the new manager through SetManager,
  // which takes it. The local pointer keeps the old manager alive until this method returns.
  host_->RecreateManager();
}

void OVServiceProxy::GetEvents(TXRMethodCall* call, TXRMethodResponse* response) {
  // Everything that can refuse the poll comes before the events are taken:
  // a refused poll must leave them queued for the next one.
  std::unique_ptr<TXRStruct> data;
  // Without this parameter the poll answers events alone, with no "data".
  if (call->ContainsParam("optionalManagerHandle")) {
    const std::shared_ptr<TXRCallable> named = dispatcher_.LookupCallable(call->GetParamInt("optionalManagerHandle"));
    const std::shared_ptr<IOVManager> manager = GetManager();
    // Compares addresses, with the manager converted to the same base class as the looked-up
    // object. A handle that resolves to a logger or a controller is therefore refused as well as a
    // revoked one.
    if (!named || !manager || named.get() != static_cast<TXRCallable*>(manager.get())) {
      OV_THROW(xBadObjectHandle, "The handle does not name the manager");
    }
    int64 lastLoggerModifiedTime = call->GetParamInt64("lastLoggerModifiedTime");
    data = BuildMonitorData(*manager, lastLoggerModifiedTime);
  }
  // Takes the events out of the queue, so a step that can refuse the poll must be added above this
  // line.
  const CStr events = DequeueEvents(kPollBytes);
  response->AddParamRaw("events", events);
  if (data) response->AddParamStruct("data", *data);
}

std::unique_ptr<TXRStruct> OVServiceProxy::BuildMonitorData(IOVManager& manager, int64& lastLoggerModifiedTime) {
  auto data = std::make_unique<TXRStruct>();
  data->AddBool("isActive", manager.IsActive());
  const bool configured = manager.IsConfigured();
  data->AddBool("isConfigured", configured);
  data->AddBool("isOnline", onlineProbe_.load()());
  // Before configuration the struct ends here with three members; the reports, schedule and log
  // members are absent, not empty.
  if (!configured) return data;

  auto reports = std::make_unique<TXRValueArray>();
  const auto addReports = [&](int bucketID) {
    auto entry = std::make_unique<TXRStruct>();
    entry->AddInt("bucketID", bucketID);
    const std::unique_ptr<OperationReport> active = manager.GetActiveOperationReport(bucketID);
    const std::unique_ptr<OperationReport> pending = manager.GetPendingOperationReport(bucketID);
    // A missing report still gives "<value></value>", so both members are present in each entry.
    CStr text("<value>");
    if (active) active->SerializeTo(text);
    text += "</value>";
    entry->AddString("activeOperationReport", text);
    text = "<value>";
    if (pending) pending->SerializeTo(text);
    text += "</value>";
    entry->AddString("pendingOperationReport", text);
    reports->AppendStruct(entry.release());
  };
  try {
    // Bucket 0 is not taken from the configuration's list; its entry comes first and is present
    // even when no configuration is returned.
    addReports(0);
    const std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration();
    if (config) {
      for (BucketConfig* bucket = config->buckets.GetFirst(); bucket != nullptr; bucket = config->buckets.GetNext(bucket))
        addReports(bucket->bucketID.GetValue());
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  // Passes ownership to the struct; until this point the unique pointer frees the array if a
  // report throws.
  data->AddArray("operationReports", reports.release());

  int64 nextTime = 0;
  CStr jobName;
  // The result is true when nothing is scheduled, hence the negation below. In that case the time
  // goes out as 0 and the name as empty, whatever the call left in the two variables.
  const bool noneScheduled = manager.GetNextBackupJobInfo(nextTime, jobName);
  data->AddBool("nextBackupJobSchedule", !noneScheduled);
  data->AddInt64("nextBackupJobTime", noneScheduled ? 0 : nextTime);
  data->AddString("nextBackupJobName", noneScheduled ? "" : static_cast<const char*>(jobName));
  data->AddInt64("serverTime", GetCurrentUnixTime());
  // The time goes in as the client's last known value and may come back changed, so it must be
  // written to the struct after this call, not before.
  const std::unique_ptr<_BackupLog> last = manager.GetLastBackupLogEntry(lastLoggerModifiedTime);
  data->AddInt64("lastLoggerModifiedTime", lastLoggerModifiedTime);
  if (last) data->AddStruct("lastBackupLogEntry", TamberLogger::BackupLogToStruct(*last));
  return data;
}

void OVServiceProxy::CreateLogger(TXRMethodResponse* response) {
  const std::shared_ptr<IOVManager> manager = GetManager();
  // Only while the service shuts down is there no manager.
  if (!manager) OV_THROW(xManagerNotAvailable, "The manager is not available");
  const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  if (!config) OV_THROW(xNotConfigured, "No configuration is loaded");
  auto logger = std::make_unique<TamberLogger>(0);
  // No separator is added, so the configured directory has to end in one: "/x/cache/" gives
  // "/x/cache/logs".
  CStr directory = config->cacheDirectory.GetValue();
  directory += "logs";
  logger->SetLogDirectory(directory);
  // The logger moves out of this method's hands; the client reaches it from now on only through
  // the answered handle.
  RegisterAndAnswerHandle(&dispatcher_, std::move(logger), &TXRDispatcher::RegisterCallableHook, response);
}

// ---- Events ---------------------------------------------------------------------------

void OVServiceProxy::backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucketID,
                                    int backupJobID, int32 notifyParameter) {
  // Ownership is taken before any check, so that the one object that did arrive is freed when the
  // event is dropped.
  std::unique_ptr<BackupThreadSearchData> ownedFound(found);
  std::unique_ptr<DeletedFileList> ownedDeleted(deleted);
  if (!ownedFound || !ownedDeleted) {
    TDebugLogLock logLock;
    // Names one missing part only: when both are null it reports the search data.
    DebugPrint("backupFileList event without its %s dropped", ownedFound ? "deleted-file list" : "search data");
    return;
  }
  CStr payload;
  payload.AppendFormat("<backupFileList bucketId=\"%d\" backupJobId=\"%d\" notifyParam=\"%d\">", bucketID,
                       backupJobID, static_cast<int>(notifyParameter));
  ownedFound->SaveToXML(payload);
  ownedDeleted->SaveToXML(payload);
  payload += "</backupFileList>";
  QueueEvent("backupFileList", payload, false);
}

void OVServiceProxy::configurationChanged() { QueueEvent("configurationChanged", "", false); }

void OVServiceProxy::debugPrint(const char* text) {
  // XMLEncode takes text that is not UTF-8 to be in the local code page.
  QueueEvent("debugPrint", XMLEncode(text != nullptr ? text : ""), false);
}

void OVServiceProxy::exception(int type, const OVException* exception, const char* description) {
  CStr payload;
  payload.AppendFormat("<type>%d</type>", type);
  // Optional: with a null exception the payload holds just the type and the description.
  if (exception != nullptr) TXRException::AppendXML(*exception, payload);
  payload += "<description>";
  payload += XMLEncode(description != nullptr ? description : "");
  payload += "</description>";
  QueueEvent("exception", payload, false);
}

void OVServiceProxy::clearException(int id) { QueueEvent("clearException", CStr::FromFormat("%d", id), false); }

void OVServiceProxy::mapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) {
  CStr payload;
  payload += "<mapping skipPrefix=\"";
  // Text from outside is encoded and appended with +=, never put through AppendFormat, so markup
  // characters cannot break the attribute and a percent sign in a path is not read as a format.
  payload += XMLEncode(skipPrefix != nullptr ? skipPrefix : "");
  payload.AppendFormat("\" port=\"%d\" localPath=\"", port);
  payload += XMLEncode(localPath != nullptr ? localPath : "");
  // The flag travels as 1 or 0.
  payload.AppendFormat("\" localhostDriveMapping=\"%d\" />", localhostDriveMapping ? 1 : 0);
  QueueEvent("mapDrive", payload, true);
}

void OVServiceProxy::unmapDrive(const char* path) { QueueEvent("unmapDrive", XMLEncode(path != nullptr ? path : ""), false); }

// Path "/a" with fse 1 and fso 2 becomes <sync path="/a" fse="1" fso="2" />; a null path gives an
// empty attribute.
void OVServiceProxy::fileSync(const char* path, int fse, int fso) {
  CStr payload("<sync path=\"");
  payload += XMLEncode(path != nullptr ? path : "");
  payload.AppendFormat("\" fse=\"%d\" fso=\"%d\" />", fse, fso);
  QueueEvent("fileSync", payload, false);
}

// Uses the same "sync" element as fileSync without the two numbers, so a reader must go by the
// event's name.
void OVServiceProxy::refreshSyncFolderIcon(const char* path) {
  CStr payload("<sync path=\"");
  payload += XMLEncode(path != nullptr ? path : "");
  payload += "\" />";
  QueueEvent("refreshSyncFolderIcon", payload, false);
}

void OVServiceProxy::moveToTrashOrDelete(const char* path) {
  CStr payload("<data path=\"");
  payload += XMLEncode(path != nullptr ? path : "");
  payload += "\" />";
  QueueEvent("moveToTrashOrDelete", payload, false);
}

void OVServiceProxy::showConfiguration(int sc) {
  // The payload holds only a number, so nothing in it needs encoding.
  QueueEvent("showConfiguration", CStr::FromFormat("<configuration sc=\"%d\" />", sc), false);
}
