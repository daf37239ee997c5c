/*
 * Plays a manager whose answers and failures come from a ManagerScript that the test owns. Calls
 * update atomic counters in the script, while loaded, started and shut-down state belongs to each
 * manager, so a new one begins unloaded even with the same script. Where both are needed, the
 * manager's lock_ is taken before the script's lock. The gate has its own mutex and condition
 * variable, through which a test holds "mgr.Wait" requests and learns that they have arrived. A
 * scoped factory object makes the host build these managers.
 */
#include "service/tests/support/ScriptedManager.h"

#include <chrono>

#include "config/IOVLogger.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"

ScriptedManager::ScriptedManager(ManagerScript& script, OrvaneManagerEvents* events,
                                 OrvaneManagerDelegate* delegate)
    : script_(script), events_(events), delegate_(delegate) {
  ++script_.created;
}

ScriptedManager::~ScriptedManager() { ++script_.destroyed; }

bool ScriptedManager::LoadConfig(const char* /*password*/, bool /*forceLoadOnProtectedKeyFailure*/,
                                 const char* overrideFileName) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The call and its file name are recorded before a scripted throw, so a test can check failed
  // loads too; loaded_ then keeps its former value.
  ++script_.loadCalls;
  {
    std::lock_guard<std::mutex> scriptGuard(script_.lock);
    script_.lastOverrideFileName = overrideFileName ? overrideFileName : "";
  }
  if (script_.loadThrows) OV_THROW(xFileNotFound, "scripted settings file cannot be read");
  loaded_ = script_.configured;
  return loaded_;
}

// Null until a load succeeded. The caller owns the new object, which is built under the script's
// lock.
std::unique_ptr<GlobalConfig> ScriptedManager::GetActiveConfiguration() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!loaded_) return nullptr;
  std::lock_guard<std::mutex> scriptGuard(script_.lock);
  return std::make_unique<GlobalConfig>(script_.config, true);
}

void ScriptedManager::Startup() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ++script_.startupCalls;
  // Each failure uses up one: with startupFailures at 2, two calls throw and the third sets
  // started_, leaving startupCalls at 3.
  if (script_.startupFailures.load() > 0) {
    --script_.startupFailures;
    OV_THROW(xFailed, script_.startupFailureMessage.c_str());
  }
  started_ = true;
}

void ScriptedManager::Shutdown() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Runs with lock_ held. The hook may call this manager on its own thread, as the mutex is
  // recursive, but must not wait for another thread that needs the lock.
  if (script_.onShutdown) script_.onShutdown();
  ++script_.shutdownCalls;
  started_ = false;
  shutDown_ = true;
}

void ScriptedManager::Think(int64 /*now*/) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ++script_.thinkCalls;
  // shutDown_ is not cleared again, not even by Startup.
  if (shutDown_) ++script_.thinksAfterShutdown;
  if (script_.thinkThrows) OV_THROW(xFailed, "scripted think failure");
}

bool ScriptedManager::IsConfigured() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return loaded_;
}

void ScriptedManager::DeleteConfig() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ++script_.deleteConfigCalls;
  // The script's config stays, so a later LoadConfig can succeed again.
  loaded_ = false;
}

// Takes no lock, since it touches only atomics.
bool ScriptedManager::BackupConfig() {
  ++script_.backupConfigCalls;
  return !script_.backupFails.load();
}

bool ScriptedManager::GetNextBackupJobInfo(int64& nextRun, CStr& jobName) {
  nextRun = 0;
  jobName = "";
  return true;
}

std::unique_ptr<_BackupLog> ScriptedManager::GetLastBackupLogEntry(int64& /*modifiedTime*/) { return nullptr; }

std::unique_ptr<OperationReport> ScriptedManager::GetActiveOperationReport(int /*bucketID*/) {
  return std::make_unique<OperationReport>();
}

std::unique_ptr<OperationReport> ScriptedManager::GetPendingOperationReport(int /*bucketID*/) {
  return std::make_unique<OperationReport>();
}

void ScriptedManager::HandleMethodCall(TXRDispatcher* /*dispatcher*/, TXRMethodCall* call,
                                       TXRMethodResponse* response) {
  const CStr& name = call->GetMethodName();
  if (name == "mgr.GetManagerState") {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    response->AddParamInt("return", started_ ? 1 : 0);
    return;
  }
  if (name == "mgr.Wait") {
    // Not under the manager's lock: the service must be able to shut the
    // manager down while a request waits here.
    std::unique_lock<std::mutex> gate(script_.gateLock);
    ++script_.waiters;
    // Wakes WaitForWaiters, which shares this condition variable. With the gate open, the wait
    // below returns without giving up gateLock, so such a call is not seen as waiting.
    script_.gateChanged.notify_all();
    script_.gateChanged.wait(gate, [this] { return script_.gateOpen; });
    --script_.waiters;
    return;
  }
  if (name == "mgr.RaiseDebugPrint") {
    if (events_) events_->debugPrint(call->GetParamString("text"));
    return;
  }
  OV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", (const char*)name);
}

// No notice is needed: closing cannot fulfil a condition that a thread waits for.
void ManagerScript::CloseGate() {
  std::lock_guard<std::mutex> guard(gateLock);
  gateOpen = false;
}

void ManagerScript::OpenGate() {
  {
    std::lock_guard<std::mutex> guard(gateLock);
    gateOpen = true;
  }
  // Notifies all, because held requests and WaitForWaiters sleep on the same variable.
  gateChanged.notify_all();
}

bool ManagerScript::WaitForWaiters(int count, int seconds) {
  std::unique_lock<std::mutex> guard(gateLock);
  return gateChanged.wait_for(guard, std::chrono::seconds(seconds), [&] { return waiters >= count; });
}

namespace {

// The factory function has no parameter for the script, so it finds it here. One registration at a
// time: the destructor sets this to null, not to an earlier script.
ManagerScript* g_script = nullptr;

std::shared_ptr<IOVManager> CreateScriptedManager(OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate) {
  return std::make_shared<ScriptedManager>(*g_script, events, delegate);
}

}  // namespace

ScopedScriptedManagerFactory::ScopedScriptedManagerFactory(ManagerScript& script)
    : previous_(GetManagerFactory()) {
  // Set before registering, because the factory dereferences it; the destructor goes the other way
  // round.
  g_script = &script;
  RegisterManagerFactory(CreateScriptedManager);
}

ScopedScriptedManagerFactory::~ScopedScriptedManagerFactory() {
  RegisterManagerFactory(previous_);
  g_script = nullptr;
}
