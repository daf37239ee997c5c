// ScriptedManager: a manager for the service tests, played from a script the
// test fills in, until the real manager lands. It keeps a real configuration
// (GlobalConfig) so that the entry methods read real settings, counts what
// the host asked of it, and answers a few "mgr." calls so that the tests can
// reach it through the dispatcher by its handle.
//
// Thread rule: every operation takes the manager's own lock, as the real
// manager does; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/OVConfiguration.h"
#include "service/host/ManagerFactory.h"

// What the scripted manager does. Shared between the test and every manager
// the factory creates (a "ClearConfig" makes a new one from the same script).
struct ManagerScript {
  // LoadConfig answers this (and IsConfigured follows it once loaded).
  bool configured = false;
  // LoadConfig throws 11 xFileNotFound first, when set.
  bool loadThrows = false;
  // The configuration handed out by GetActiveConfiguration once loaded.
  // Tests change its members (securityFlags, loginAccount, enableDebugMode,
  // proxyServer) before the service starts.
  GlobalConfig config;
  // The next startupFailures calls of Startup throw 1 xFailed with
  // startupFailureMessage.
  std::atomic<int> startupFailures{0};
  std::string startupFailureMessage = "scripted start-up failure";
  // Think throws 1 xFailed "scripted think failure" while set.
  std::atomic<bool> thinkThrows{false};
  // Called at the start of every Shutdown, on the thread that shuts the
  // manager down (set before the service starts).
  std::function<void()> onShutdown;

  // "mgr.Wait" blocks while the gate is closed: a request the test holds in
  // the middle of being served.
  void CloseGate();
  void OpenGate();
  // Blocks until count calls of "mgr.Wait" are waiting at the gate (or
  // seconds have passed: false).
  bool WaitForWaiters(int count, int seconds);

  // What the managers of this script were asked.
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> loadCalls{0};
  std::atomic<int> startupCalls{0};
  std::atomic<int> shutdownCalls{0};
  std::atomic<int> thinkCalls{0};
  std::atomic<int> deleteConfigCalls{0};
  // Think calls that came after the manager's Shutdown.
  std::atomic<int> thinksAfterShutdown{0};
  std::atomic<int> backupConfigCalls{0};
  // BackupConfig answers false (no copy made) while set.
  std::atomic<bool> backupFails{false};
  // The overrideFileName of the last LoadConfig ("" for none).
  std::string lastOverrideFileName;
  std::mutex lock;  // guards config and lastOverrideFileName

  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool gateOpen = true;
  int waiters = 0;
};

class ScriptedManager : public IOVManager {
 public:
  ScriptedManager(ManagerScript& script, OrvaneManagerEvents* events, OrvaneManagerDelegate* delegate);
  ~ScriptedManager() override;

  bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                  const char* overrideFileName) override;
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override;
  void Startup() override;
  void Shutdown() override;
  void Think(int64 now) override;
  bool IsActive() override { return false; }
  bool IsConfigured() override;
  void DeleteConfig() override;
  bool BackupConfig() override;
  bool GetNextBackupJobInfo(int64& nextRun, CStr& jobName) override;
  std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int64& modifiedTime) override;
  std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID) override;
  std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID) override;

  // "mgr.GetManagerState" answers "return" 0, or 1 once started;
  // "mgr.RaiseDebugPrint" sends its "text" to the events sink; "mgr.Wait"
  // returns once the script's gate is open; any other name throws 113
  // xMethodNotFound.
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) override;

  OrvaneManagerEvents* GetEvents() const { return events_; }
  OrvaneManagerDelegate* GetDelegate() const { return delegate_; }

 private:
  ManagerScript& script_;
  OrvaneManagerEvents* events_;
  OrvaneManagerDelegate* delegate_;
  std::recursive_mutex lock_;
  bool loaded_ = false;
  bool started_ = false;
  bool shutDown_ = false;
};

// Registers a factory that builds ScriptedManagers from script for as long
// as the object lives; the previous factory comes back afterwards. Main
// thread, while no service object exists.
class ScopedScriptedManagerFactory {
 public:
  explicit ScopedScriptedManagerFactory(ManagerScript& script);
  ~ScopedScriptedManagerFactory();
  ScopedScriptedManagerFactory(const ScopedScriptedManagerFactory&) = delete;
  ScopedScriptedManagerFactory& operator=(const ScopedScriptedManagerFactory&) = delete;

 private:
  OrvaneManagerFactory previous_;
};
