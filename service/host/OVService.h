// OVService: the service object. It hosts the one manager of the process and
// makes it reachable: it owns the loopback XML-RPC server (whose proxy
// answers the entry methods and queues the manager's events, and which owns
// the dispatcher) and holds the manager. Its think loop loads the
// configuration, opens the server on 127.0.0.1, starts the manager once the
// computer is online and then drives the manager's Think; its state is
// published in the status file, its reports go to the system log.
//
// Thread rule: the think loop (Startup, Think, ThinkUntilShutdown) runs on
// one thread: the calling thread in the service modes, the "OVService"
// thread in standalone mode. Shutdown and StopInProcess run on another
// thread (the stop-signal watcher's) while the loop runs. HTTP workers reach
// the manager through the proxy. SetStatus, SetManager and GetManager are
// safe from any thread.
//
// Failures: the constructor throws OVException when the owner of the
// service cannot be resolved (105) or the manager's factory throws; nothing
// else here throws.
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
#include "service/api/OVServiceProxy.h"
#include "service/gateway/OVGatewayConnection.h"
#include "service/host/ManagerFactory.h"
#include "service/host/ProcessOptions.h"

class OVServiceServer;

class OVService : public AsyncThread,
                  public OrvaneManagerDelegate,
                  public OVServiceHost,
                  public IServiceErrorReporter {
 public:
  // Status codes of the status file.
  static constexpr int kStatusOK = 1;            // "startup", "running", "shutdown", "stopped"
  static constexpr int kStatusUnconfigured = 3;  // "unconfigured"
  static constexpr int kStatusListenFailed = 4;  // the failure's chain text
  static constexpr int kStatusStartupFailed = 5; // the failure's chain text
  static constexpr int kStatusOffline = 6;       // "offline"
  // Seconds before a deferred start-up is tried again.
  static constexpr int kOfflineRetrySeconds = 60;
  static constexpr int kStartupRetrySeconds = 300;
  // The longest wait of the loop between passes.
  static constexpr int kThinkIntervalMs = 1000;
  static constexpr const char* kStatusFileName = ".orvane.service.status";
  static constexpr const char* kLockFileName = ".orvane.service.lock";

  // Builds the server (owner resolved for this process) and, through the
  // registered factory, the manager (none when no factory is registered).
  // port 0 means the default port; settingsPath null or "" the default
  // settings file. Registers this object as the process's error reporter.
  OVService(int mode, const char* settingsPath, int port);
  // Unregisters the error reporter, lets go of the manager (shut down, and
  // deleted once no request holds it), deletes the status file. The loop and
  // the server must have been stopped (Shutdown).
  ~OVService() override;

  // Installs manager (null for none) and registers it with the proxy under a
  // new handle, unless Shutdown has cleared the proxy; the previous manager
  // is shut down, and deleted once the last request using it has returned.
  // Waits for a pass of the loop in progress, so never call it from inside
  // a pass (the manager's Think).
  void SetManager(std::shared_ptr<IOVManager> manager);
  // The current manager (null when none); the caller's reference keeps it.
  std::shared_ptr<IOVManager> GetManager() const;

  // OVServiceHost ("ClearConfig"): a new manager from the factory replaces
  // the current one. Throws what the factory throws.
  void RecreateManager() override;

  // One start-up attempt: status "startup", at the first one the work files
  // of restores killed in an earlier run cleared, configuration, older files
  // in the service's data, state and cache folders made private, a fresh
  // token, listening. False only when listening failed (status 4). Loop thread.
  bool Startup();
  // One pass of the loop. Loop thread. Throws nothing the manager throws.
  void Think();
  // Passes until Shutdown releases the loop, kThinkIntervalMs apart; calls
  // started (when given) once after the first pass. Loop thread.
  using StartedCallback = void (*)(OVService* service, void* argument);
  void ThinkUntilShutdown(StartedCallback started = nullptr, void* argument = nullptr);
  // Status "shutdown", the manager's handle revoked, the server stopped (its
  // workers drain for up to 30 s), the loop released, status "stopped", the
  // standalone thread joined. Idempotent; any thread but the loop's.
  void Shutdown();

  // Stores code and text and rewrites the status file. Any thread; once
  // Shutdown has begun only its own statuses are written.
  void SetStatus(int code, const char* text);
  int GetStatusCode() const;
  CStr GetStatusText() const;

  int GetPort() const { return port; }
  int GetMode() const { return mode; }
  const CStr& GetSettingsPath() const { return settingsPath; }
  const std::string& GetStatusFilePathOfInstance() const { return statusFilePath; }
  OVServiceServer& GetServer() { return *server; }

  // OrvaneManagerDelegate: the service holds no proxy setting of its own.
  CStr GetDefaultServerName() override { return CStr(); }

  // IServiceErrorReporter: the report text as one system log entry, error
  // for severity 2, warning for 1, information otherwise.
  void ReportServiceError(int severity, const OVException* exception, const char* text) override;

  // ---- The run modes ----------------------------------------------------------

  // The service modes: takes the instance lock, creates the current instance
  // from options and runs its loop on the calling thread until StopInProcess
  // releases it; started is called after the first pass. Returns false
  // without running when another instance holds the lock or answers on the
  // port ("Another service instance is already running." to the system
  // log) or another program holds the port ("Port <n> is in use by another
  // program."), as GetLastRefusal tells; no instance is left then. Throws what the constructor throws
  // (nothing is left either). After a true return the instance is still
  // current (StopInProcess deletes it), unless RequestStopOfProcess came
  // before the start.
  static bool RunInForeground(const ProcessOptions& options, StartedCallback started, void* argument);
  // Standalone mode: the same, with the loop on the "OVService" thread.
  static bool StartInProcess(const ProcessOptions& options);
  // Shuts the current instance down, waits for its loop to return, lets go
  // of the manager, deletes the instance and releases the instance lock.
  // Any thread but the loop's; a no-op without an instance.
  static void StopInProcess();
  // The process's stop request (a stop signal): StopInProcess, or, when no
  // instance exists yet, every later start is given up (RunInForeground
  // then returns true without running). Any thread but the loop's.
  static void RequestStopOfProcess();
  // The current instance or null.
  static OVService* GetInstance();

  // True when something answers an XML-RPC "Ping" on 127.0.0.1:port within
  // timeoutSeconds (an answer of any kind, a refusal included).
  static bool PingExistingInstance(int port, int timeoutSeconds = 60);

  // Who holds 127.0.0.1:port, asked with the same "Ping": nobody (the
  // connection is refused), a service instance (the answer is this
  // service's refusal of a caller without the token, or of another
  // account), or another program (any other answer, or none within
  // timeoutSeconds).
  enum class PortHolder { kNobody, kServiceInstance, kOtherProgram };
  static PortHolder FindPortHolder(int port, int timeoutSeconds = 60);

  // Why the last refused start of this process was refused, and the port it
  // asked for; kNotRefused before any refusal.
  enum class Refusal { kNotRefused, kAnotherInstance, kPortInUse };
  static Refusal GetLastRefusal(int* port = nullptr);

  // ---- The status file ----------------------------------------------------------

  // The folder of the status file and the instance lock: the service's
  // runtime folder for the service modes, the program's folder for
  // standalone.
  static std::string GetStatusDirectory(int mode);
  // GetStatusDirectory(mode) + "/" + kStatusFileName.
  static std::string GetStatusFilePath(int mode);
  // Reads a status file; false when it is missing or malformed, or lacks
  // one of code, text and port (the outputs found before are then set).
  // modified: the file's modification time in Unix seconds (0 when
  // unknown).
  static bool ReadStatusFile(const std::string& path, int64& modified, int& code, CStr& text, int& port);

 protected:
  int ExecuteAsyncThread() override;

 private:
  enum class StartResult { kCreated, kRefused, kStopped };
  // loopOnCaller: the caller runs the loop itself once this returns.
  static StartResult CreateCurrent(const ProcessOptions& options, bool loopOnCaller);
  void SetStatusFrom(bool fromShutdown, int code, const char* text);
  void WriteStatusFileLocked();
  bool ListenOnPort();
  void DeferredStartup(IOVManager& manager, int64 now);

  bool started = false;
  bool workFilesCleared = false;
  CStr settingsPath;
  int mode;
  int port;
  std::unique_ptr<OVServiceServer> server;
  // The relay gateway's connection of the service: never connected here,
  // stopped at shutdown.
  std::unique_ptr<OVServiceGatewayConnection> gateway;
  // Cleared by Shutdown: from then on no manager is registered with it.
  std::atomic<OVServiceProxy*> proxy{nullptr};

  mutable std::mutex managerLock;
  std::shared_ptr<IOVManager> manager;
  // Held for a whole pass of the loop and while a manager is replaced.
  std::mutex passLock;

  int64 nextStartupAttempt = 1;
  SemaphoreHandle shutdownSemaphore = nullptr;
  std::string statusFilePath;

  mutable std::mutex statusLock;  // guards statusCode, statusText and the file
  int statusCode = 0;
  CStr statusText;

  // Held while the loop opens the server and while Shutdown stops it, so that
  // a pass in progress never opens the server again once it was stopped.
  std::mutex serverLock;
  std::atomic<bool> stopping{false};
  std::atomic<bool> shutdownDone{false};

  std::mutex loopLock;
  std::condition_variable loopEnded;
  bool loopRunning = false;
};
