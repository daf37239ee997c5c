// OVService: the service object. It hosts the one manager of the process and
// makes it reachable: it owns the loopback XML-RPC server (whose proxy
// answers the entry methods and queues the manager's events), the callable
// table and dispatcher, and the manager. Its think loop loads the
// configuration, opens the server on 127.0.0.1, starts the manager once the
// computer is online and then drives the manager's Think; its state is
// published in the status file, its reports go to the system log.
//
// Thread rule: the think loop runs on one thread (the main thread in the
// foreground modes, the "OVService" thread in standalone mode); HTTP workers
// reach the manager through GetManager; Shutdown and StopInProcess may run on
// another thread (the stop-signal thread) while the loop runs. SetStatus is
// safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/errors/DebugHooks.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/TamberTypes.h"
#include "service/host/ManagerFactory.h"
#include "service/host/ProcessOptions.h"

class OVServiceServer;
class OVServiceProxy;
class TXRDispatcher;

class OVService : public AsyncThread, public OrvaneManagerDelegate, public IServiceErrorReporter {
 public:
  // Builds the server, the dispatcher and, through the registered factory,
  // the manager (none when no factory is registered). port 0 means the
  // default port. settingsPath null or "" means the default settings file.
  // Registers this object as the process's error reporter. May throw
  // OVException from the manager's factory.
  OVService(int mode, const char* settingsPath, int port);
  // Shuts the manager down and deletes it (once no think pass or request
  // holds it), deletes the status file. Call Shutdown first when the loop or
  // server ran.
  ~OVService() override;

  // Replaces the manager: the new one (null for none; ownership passes) is
  // registered with the proxy under a new handle, the old one is shut down
  // and deleted once the last holder lets go of it. Any thread.
  void SetManager(std::shared_ptr<IOVManager> manager);
  // The current manager, held for as long as the caller keeps the pointer.
  std::shared_ptr<IOVManager> GetManager() const;

  // One start-up attempt: status "startup", configuration, listening.
  // False only when listening failed (status 4). Loop thread.
  bool Startup();
  // One pass of the loop. Never throws. Loop thread.
  void Think();
  // Passes until Shutdown releases the loop, one second apart. Loop thread.
  void ThinkUntilShutdown();
  // Status "shutdown", the manager's handle revoked, the server stopped
  // (its workers drain for up to 30 s), the loop released, status
  // "stopped", the standalone thread joined. Any thread but the loop's;
  // idempotent.
  void Shutdown();

  // Stores code and text and rewrites the status file. Any thread.
  void SetStatus(int code, const char* text);
  int GetStatusCode() const;
  CStr GetStatusText() const;

  int GetPort() const { return port; }
  int GetMode() const { return mode; }
  const CStr& GetSettingsPath() const { return settingsPath; }
  const std::string& GetStatusFilePathOfInstance() const { return statusFilePath; }
  TXRDispatcher& GetDispatcher() { return *dispatcher; }
  OVServiceServer& GetServer() { return *server; }

  // OrvaneManagerDelegate: the service holds no proxy setting of its own.
  CStr GetDefaultServerName() override { return CStr(); }

  // IServiceErrorReporter: the report text as one system log entry.
  void ReportServiceError(int severity, const OVException* exception, const char* text) override;

  // ---- The run modes ---------------------------------------------------------
  // Called once after the first start-up attempt of the foreground loop (the
  // port is then open, or the status file says why not).
  using StartedCallback = void (*)(OVService* service, void* argument);

  // Service modes: creates the current instance from options and runs its
  // loop on the calling thread until StopInProcess. Returns false without
  // running when another instance holds the instance lock or answers on the
  // port ("Another service instance is already running." to the system log);
  // the instance is then already deleted. May throw OVException from the
  // manager's factory.
  static bool RunInForeground(const ProcessOptions& options, StartedCallback started, void* argument);
  // Standalone mode: the same, with the loop on the "OVService" thread.
  static bool StartInProcess(const ProcessOptions& options);
  // Shuts the current instance down, waits for its loop to return, deletes
  // the manager and the instance. Any thread; a no-op without an instance.
  static void StopInProcess();
  // The current instance or null.
  static OVService* GetInstance();

  // True when something answers "Ping" on 127.0.0.1:port.
  static bool PingExistingInstance(int port);

  // ---- The status file ---------------------------------------------------------
  // Where a service of the given mode keeps its status file: for the service
  // modes $XDG_RUNTIME_DIR/orvane, else /run/orvane for root, else the
  // common application data folder; for standalone the program directory.
  static std::string GetStatusFilePath(int mode);
  // Reads a status file; false when it is missing, malformed or lacks one of
  // code, text and port (the outputs are then partly or not set).
  static bool ReadStatusFile(const std::string& path, int64& modified, int& code, CStr& text, int& port);

 protected:
  int ExecuteAsyncThread() override;

 private:
  void WriteStatusFile();

  bool started = false;
  CStr settingsPath;
  int mode;
  int port;
  std::unique_ptr<TXRDispatcher> dispatcher;
  std::unique_ptr<OVServiceServer> server;
  std::atomic<OVServiceProxy*> proxy{nullptr};
  mutable std::mutex managerLock;
  std::shared_ptr<IOVManager> manager;
  int64 nextStartupAttempt = 1;
  SemaphoreHandle shutdownSemaphore;
  std::string statusFilePath;
  mutable std::mutex statusLock;
  int statusCode = 0;
  CStr statusText;
  std::atomic<bool> shutdownDone{false};
  // Set when ThinkUntilShutdown has returned, so StopInProcess can wait for it.
  std::mutex loopLock;
  std::condition_variable loopEnded;
  bool loopRunning = false;
};
