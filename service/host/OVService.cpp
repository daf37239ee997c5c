#include "service/host/OVService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/AtomicFile.h"
#include "foundation/port/InstanceLock.h"
#include "foundation/port/LoopbackProbe.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/RestoreWorkRecord.h"
#include "foundation/port/ServiceNotify.h"
#include "foundation/port/TamberPort.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/xml/TXMLDocument.h"
#include "net/TamberOnlineCheck.h"
#include "service/api/OVServiceServer.h"
#include "service/host/ServiceEventLog.h"

namespace {

std::atomic<OVService*> g_instance{nullptr};
// Serialises the creation and deletion of the current instance.
std::mutex g_instanceLock;
// Held from before the current instance is made until it is deleted.
port::InstanceLock g_instanceFileLock;
// A stop asked for before the service existed: the start is then given up.
bool g_stopBeforeStart = false;

constexpr const char* kAnotherInstance = "Another service instance is already running.";

// The last refusal of a start and its port, for the process entry's words.
std::atomic<OVService::Refusal> g_lastRefusal{OVService::Refusal::kNotRefused};
std::atomic<int> g_refusedPort{0};

void NoteRefusal(OVService::Refusal why, int port) {
  g_refusedPort.store(port);
  g_lastRefusal.store(why);
  if (why == OVService::Refusal::kPortInUse) {
    LogServiceEvent(kServiceEventWarning, "Port %d is in use by another program.", port);
  } else {
    LogServiceEvent(kServiceEventWarning, "%s", kAnotherInstance);
  }
}

// What only this service answers to a call without its token: the
// challenge of its endpoint, or its refusal of another account's caller.
bool IsServiceRefusal(const std::string& answer) {
  if (answer.compare(0, 7, "HTTP/1.") != 0) return false;
  return answer.find(std::string("realm=\"") + OVServiceServer::kRealm + "\"") != std::string::npos ||
         answer.find(OVServiceServer::kOwnerOnlyText) != std::string::npos;
}

// A plain probe rather than the HTTP client: a refused connection there
// marks the whole program offline.
std::string PingRequest(int port) {
  static const char kBody[] = "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params></params></methodCall>";
  return "POST /xmlrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(sizeof(kBody) - 1) +
         "\r\nConnection: close\r\n\r\n" + kBody;
}

// The chain text on one line: the notification protocol ends a value at a
// line break.
std::string OneLine(const CStr& text) {
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ';';
  }
  return line;
}

// Takes group and other rights away from what older runs left in the
// service's folders: decrypted copies, databases and logs made before every
// new file was kept private. Walked once per start, before any disk opens
// its files there.
void TightenServiceFolders(const GlobalConfig* config) {
  const std::string data = port::CommonAppDataDirectory();
  // The machine's registry hive is meant to be read by every account (the
  // owner's monitor reads its switches there): a root service's data folder
  // stays passable, and the registry keeps the modes its store sets.
  const unsigned dataKeeps = geteuid() == 0 ? 011 : 0;
  std::vector<std::pair<std::string, unsigned>> roots = {{data, dataKeeps}, {port::DebugLogDirectory(), 0}};
  if (config != nullptr) {
    std::string cache = static_cast<const char*>(config->cacheDirectory.GetValue());
    while (cache.size() > 1 && cache.back() == '/') cache.pop_back();
    std::string home = port::HomeDirectory();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A cache folder set by hand to a folder of everything else is not
    // walked whole.
    if (!cache.empty() && cache != "/" && cache != home) roots.emplace_back(cache, 0);
  }
  const std::vector<std::string> leaveAlone = {data + "/registry"};
  for (const auto& [root, keeps] : roots) {
    int changed = 0;
    if (port::TightenPrivateTree(root, leaveAlone, keeps, &changed)) {
      if (changed > 0) OV_DEBUG_PRINT(3, "Made %d older entries in %s private.\n", changed, root.c_str());
    } else if (errno != ENOENT) {
      OV_DEBUG_PRINT(2, "Cannot make the folder %s private: %s\n", root.c_str(), strerror(errno));
    }
  }
}

}  // namespace

// ---- Construction ------------------------------------------------------------------

OVService::OVService(int mode, const char* settingsPath, int port)
    : AsyncThread("OVService"),
      settingsPath(settingsPath ? settingsPath : ""),
      mode(mode),
      port(port != 0 ? port : ProcessOptions::kDefaultServicePort) {
  // The C generator's seed must not be guessable from the start time.
  srand(RandomUInt32());
  statusFilePath = GetStatusFilePath(mode);
  server = std::make_unique<OVServiceServer>(OVServiceAccess::ForThisProcess());
  gateway = std::make_unique<OVServiceGatewayConnection>();
  OVServiceProxy* serverProxy = server.get();
  serverProxy->SetService(this);
  proxy.store(serverProxy);
  SetManager(CreateManager(serverProxy, this));
  // Made after everything that may throw, which would skip the destructor.
  SemaphoreInit(shutdownSemaphore, 0);
  RegisterServiceErrorReporter(this);
}

OVService::~OVService() {
  if (GetServiceErrorReporter() == this) RegisterServiceErrorReporter(nullptr);
  // A standalone loop that was started but never shut down must end before
  // the members it uses go.
  if (IsRunning()) Shutdown();
  SetManager(nullptr);
  server.reset();
  {
    std::lock_guard<std::mutex> guard(statusLock);
    if (!statusFilePath.empty()) unlink(statusFilePath.c_str());
  }
  SemaphoreDestroy(shutdownSemaphore);
}

// ---- The manager ------------------------------------------------------------------

void OVService::SetManager(std::shared_ptr<IOVManager> newManager) {
  // A pass in progress finishes with the manager it took first: the loop
  // must never drive a manager after it was shut down.
  std::lock_guard<std::mutex> pass(passLock);
  std::shared_ptr<IOVManager> previous;
  {
    std::lock_guard<std::mutex> guard(managerLock);
    previous = std::move(manager);
    manager = newManager;
    // Registered under the lock, so that two replacements cannot leave the
    // proxy holding the one the service let go of.
    if (OVServiceProxy* p = proxy.load()) p->SetManager(newManager);
  }
  // Shut down outside the manager lock: a manager's shutdown joins its
  // threads, which may be asking the service for the manager meanwhile. A
  // request that still holds it keeps it alive until it returns.
  if (previous) previous->Shutdown();
}

std::shared_ptr<IOVManager> OVService::GetManager() const {
  std::lock_guard<std::mutex> guard(managerLock);
  return manager;
}

void OVService::RecreateManager() { SetManager(CreateManager(proxy.load(), this)); }

// ---- The loop ------------------------------------------------------------------

bool OVService::Startup() {
  SetStatus(kStatusOK, "startup");
  if (!workFilesCleared) {
    // Before any restore of this start can run: what a killed restore left
    // in its target folders would otherwise wait for the next restore there.
    workFilesCleared = true;
    port::RestoreWorkRecord::ClearLeftWorkFiles();
  }

  std::shared_ptr<IOVManager> current = GetManager();
  bool configured = false;
  bool loadFailed = false;
  if (current) {
    try {
      configured = current->LoadConfig("", false, settingsPath.IsEmpty() ? nullptr : (const char*)settingsPath);
    } catch (OVException& e) {
      loadFailed = true;
      LogServiceEvent(kServiceEventError, "Exception while loading configuration: %s",
                      (const char*)e.GetChainText());
    }
  }
  {
    std::unique_ptr<GlobalConfig> config;
    try {
      if (configured) config = current->GetActiveConfiguration();
    } catch (OVException& e) {
      OV_DEBUG_PRINT(2, "No configuration to find the cache folder in: %s\n", (const char*)e.GetChainText());
    }
    TightenServiceFolders(config.get());
  }
  if (!configured && !loadFailed) {
    OV_DEBUG_PRINT(3, "Orvane has not been configured.\n");
    LogServiceEvent(kServiceEventError, "Orvane has not been configured.");
  }

  if (!ListenOnPort()) return false;

  if (configured) {
    std::unique_ptr<GlobalConfig> config = current->GetActiveConfiguration();
    if (config && config->enableDebugMode.GetValue()) g_debugLevel.store(5);
    return true;
  }
  nextStartupAttempt = 0;
  SetStatus(kStatusUnconfigured, "unconfigured");
  return true;
}

bool OVService::ListenOnPort() {
  try {
    std::lock_guard<std::mutex> guard(serverLock);
    // Shutdown has stopped the server: opening it again would leave a port
    // served by a service that says it has stopped.
    if (stopping.load()) return false;
    if (port < 1 || port > 65535) {
      OV_THROW_FORMAT(xBindSocketFailed, "Port %d is not a TCP port", port);
    }
    // A fresh token at each start: whoever held the last one is a caller of
    // a service that has gone.
    server->WriteToken(port);
    server->Listen("127.0.0.1", static_cast<uint16_t>(port), nullptr, 0, 0);
    server->Start();
    return true;
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 2, &e, "Bind to port failed");
    CStr chain = e.GetChainText();
    LogServiceEvent(kServiceEventWarning, "Bind to port %d failed: %s", port, (const char*)chain);
    SetStatus(kStatusListenFailed, chain);
    return false;
  }
}

void OVService::DeferredStartup(IOVManager& current, int64 now) {
  {
    std::unique_ptr<GlobalConfig> config = current.GetActiveConfiguration();
    CStr proxyURL = config ? config->proxyServer.GetProxyURL() : CStr();
    TamberOnlineCheck::Instance().SetProxyServer(proxyURL);
  }
  if (!TamberOnlineCheck::Instance().IsOnline(nullptr)) {
    OV_DEBUG_PRINT(4, "Not online; deferring startup.\n");
    nextStartupAttempt = now + kOfflineRetrySeconds;
    SetStatus(kStatusOffline, "offline");
    return;
  }
  try {
    current.Startup();
  } catch (OVException& e) {
    OV_REPORT_ERROR(4, 2, &e, "Failed to startup");
    CStr chain = e.GetChainText();
    LogServiceEvent(kServiceEventWarning, "Exception on Startup: %s", (const char*)chain);
    nextStartupAttempt = now + kStartupRetrySeconds;
    SetStatus(kStatusStartupFailed, chain);
    return;
  }
  nextStartupAttempt = 0;
  SetStatus(kStatusOK, "running");
}

void OVService::Think() {
  if (stopping.load()) return;
  std::lock_guard<std::mutex> pass(passLock);
  int64 now = GetCurrentUnixTime();
  if (!started) {
    started = Startup();
    if (!started) return;
  }
  std::shared_ptr<IOVManager> current = GetManager();
  if (!current) return;
  if (nextStartupAttempt > 0 && nextStartupAttempt <= now) {
    DeferredStartup(*current, now);
    // The manager's Think waits for a pass in which it was started.
    if (nextStartupAttempt != 0) return;
  }
  // A service that started without settings runs once a client has given
  // it some and started it (the first-time setup): the status says so.
  if (GetStatusCode() == kStatusUnconfigured && current->IsConfigured() && current->IsStarted()) {
    SetStatus(kStatusOK, "running");
  }
  try {
    current->Think(GetCurrentUnixTime());
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

void OVService::ThinkUntilShutdown(StartedCallback startedCallback, void* argument) {
  {
    std::lock_guard<std::mutex> guard(loopLock);
    loopRunning = true;
  }
  bool first = true;
  do {
    try {
      Think();
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      OV_REPORT_ERROR(2, 2, &e, "Unhandled exception thrown (see inner exception for details)");
    } catch (...) {
      // Nothing a pass throws may end the service.
    }
    if (first) {
      first = false;
      if (startedCallback) startedCallback(this, argument);
    }
  } while (!SemaphoreTimedWait(shutdownSemaphore, kThinkIntervalMs));
  // Notified under the lock: once it is released, StopInProcess may delete
  // this object, so nothing of it may be touched afterwards.
  std::lock_guard<std::mutex> guard(loopLock);
  loopRunning = false;
  loopEnded.notify_all();
}

int OVService::ExecuteAsyncThread() {
  ThinkUntilShutdown();
  return 0;
}

void OVService::Shutdown() {
  if (shutdownDone.exchange(true)) return;
  SetStatusFrom(true, kStatusOK, "shutdown");
  {
    std::lock_guard<std::mutex> guard(serverLock);
    stopping.store(true);
  }
  // No handle resolves to the manager from here on; requests already in it
  // finish on the reference they hold.
  if (OVServiceProxy* p = proxy.load()) p->SetManager(nullptr);
  server->Stop();
  gateway->Stop();
  proxy.store(nullptr);
  SemaphorePost(shutdownSemaphore, 1);
  SetStatusFrom(true, kStatusOK, "stopped");
  StopAndWait();
}

// ---- Status ------------------------------------------------------------------

void OVService::SetStatus(int code, const char* text) { SetStatusFrom(false, code, text); }

void OVService::SetStatusFrom(bool fromShutdown, int code, const char* text) {
  std::lock_guard<std::mutex> guard(statusLock);
  // A pass still running while the service stops must not write over
  // "shutdown" or "stopped".
  if (stopping.load() && !fromShutdown) return;
  statusCode = code;
  statusText = text ? text : "";
  WriteStatusFileLocked();
  // What `systemctl status` shows; nothing is sent outside a unit.
  std::string state = "STATUS=" + OneLine(statusText);
  port::NotifyServiceManager(state.c_str());
}

int OVService::GetStatusCode() const {
  std::lock_guard<std::mutex> guard(statusLock);
  return statusCode;
}

CStr OVService::GetStatusText() const {
  std::lock_guard<std::mutex> guard(statusLock);
  return statusText;
}

void OVService::WriteStatusFileLocked() {
  CStr content;
  content.Format("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n\t<code>%d</code>\n"
                 "\t<text>%s</text>\n\t<port>%d</port>\n</serviceStatus>\n",
                 statusCode, (const char*)XMLEncode(statusText), port);
  std::string directory = statusFilePath.substr(0, statusFilePath.rfind('/'));
  // Readable by the owner's monitor when the service runs as root; the
  // file tells only the port and the state.
  port::EnsureDirectory(directory, geteuid() == 0 ? 0755 : 0700);
  // Replaced whole: a monitor reading while the service writes must see
  // the old status or the new one, not an empty file.
  if (!port::WriteFileAtomically(statusFilePath.c_str(), (const char*)content, static_cast<size_t>(content.Len()), 0644)) {
    OV_DEBUG_PRINT(2, "Failed to touch marker file at %s\n", statusFilePath.c_str());
  }
}

std::string OVService::GetStatusDirectory(int mode) {
  if (mode != ProcessOptions::kService) {
    std::string directory = port::ProgramDirectory();
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
  }
  return std::string(ServiceRuntimeDirectory());
}

std::string OVService::GetStatusFilePath(int mode) { return GetStatusDirectory(mode) + "/" + kStatusFileName; }

bool OVService::ReadStatusFile(const std::string& path, int64& modified, int& code, CStr& text, int& filePort) {
  TXMLDocument document;
  if (!document.LoadFromFile(path.c_str()) || !document.GetRoot()) return false;
  modified = GetModificationTimeUTF8(path.c_str());
  if (modified < 0) modified = 0;
  TXMLElement* root = document.GetRoot();
  TXMLElement* element = TXMLElement::FindChild(root, "code");
  if (!element) return false;
  code = atoi(element->GetText());
  element = TXMLElement::FindChild(root, "text");
  if (!element) return false;
  text = element->GetText();
  element = TXMLElement::FindChild(root, "port");
  if (!element) return false;
  filePort = atoi(element->GetText());
  return true;
}

// ---- Reports ------------------------------------------------------------------

void OVService::ReportServiceError(int severity, const OVException* exception, const char* text) {
  try {
    CStr report = OVException::GetReportText(severity, exception, text);
    int level = severity == 2 ? kServiceEventError : severity == 1 ? kServiceEventWarning : kServiceEventInformation;
    LogServiceEvent(level, "%s", (const char*)report);
  } catch (...) {
    // A report must never take the reporting thread down.
  }
}

// ---- Run modes ------------------------------------------------------------------

OVService* OVService::GetInstance() { return g_instance.load(); }

bool OVService::PingExistingInstance(int port, int timeoutSeconds) {
  // Any answer, a refusal of an unauthenticated call included, means the
  // port is served.
  return port::LoopbackPortAnswers(port, PingRequest(port), timeoutSeconds);
}

OVService::PortHolder OVService::FindPortHolder(int port, int timeoutSeconds) {
  std::string answer;
  switch (port::ProbeLoopbackPort(port, PingRequest(port), timeoutSeconds, &answer)) {
    case port::LoopbackProbeResult::kNothingListens: return PortHolder::kNobody;
    case port::LoopbackProbeResult::kNoAnswer: return PortHolder::kOtherProgram;
    case port::LoopbackProbeResult::kAnswered: break;
  }
  return IsServiceRefusal(answer) ? PortHolder::kServiceInstance : PortHolder::kOtherProgram;
}

OVService::Refusal OVService::GetLastRefusal(int* port) {
  if (port != nullptr) *port = g_refusedPort.load();
  return g_lastRefusal.load();
}

OVService::StartResult OVService::CreateCurrent(const ProcessOptions& options, bool loopOnCaller) {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (g_stopBeforeStart) return StartResult::kStopped;
  int port = options.servicePort != 0 ? options.servicePort : ProcessOptions::kDefaultServicePort;
  if (g_instance.load()) {
    NoteRefusal(Refusal::kAnotherInstance, port);
    return StartResult::kRefused;
  }
  int mode = options.mode == ProcessOptions::kStandalone ? ProcessOptions::kStandalone : ProcessOptions::kService;

  // One instance per status folder, whatever its port: two would write one
  // status file and one token over each other.
  std::string directory = GetStatusDirectory(mode);
  port::EnsureDirectory(directory, geteuid() == 0 ? 0755 : 0700);
  std::string lockPath = directory + "/" + kLockFileName;
  if (!g_instanceFileLock.TryAcquire(lockPath)) {
    if (errno == EWOULDBLOCK) {
      NoteRefusal(Refusal::kAnotherInstance, port);
      return StartResult::kRefused;
    }
    LogServiceEvent(kServiceEventWarning, "Unable to open the instance lock %s: %s", lockPath.c_str(),
                    strerror(errno));
  }
  // Another account's service may serve the port from another folder, or
  // another program may hold it: each is told as what it is, since the
  // remedy differs (stop the other service, or choose another port).
  const PortHolder holder = FindPortHolder(port);
  if (holder != PortHolder::kNobody) {
    g_instanceFileLock.Release();
    NoteRefusal(holder == PortHolder::kServiceInstance ? Refusal::kAnotherInstance : Refusal::kPortInUse, port);
    return StartResult::kRefused;
  }
  OVService* service = nullptr;
  try {
    service = new OVService(mode, options.settingsPath.c_str(), port);
  } catch (...) {
    g_instanceFileLock.Release();
    throw;
  }
  // Counted as running before anyone can see the object: a stop that comes
  // before the caller has entered the loop must still wait for it.
  service->loopRunning = loopOnCaller;
  g_instance.store(service);
  return StartResult::kCreated;
}

bool OVService::RunInForeground(const ProcessOptions& options, StartedCallback startedCallback, void* argument) {
  switch (CreateCurrent(options, true)) {
    case StartResult::kRefused: return false;
    case StartResult::kStopped: return true;
    case StartResult::kCreated: break;
  }
  g_instance.load()->ThinkUntilShutdown(startedCallback, argument);
  return true;
}

bool OVService::StartInProcess(const ProcessOptions& options) {
  if (CreateCurrent(options, false) != StartResult::kCreated) return false;
  OVService* service = g_instance.load();
  if (service->StartAsyncThread(false) != 0) {
    LogServiceEvent(kServiceEventError, "Unable to start the service thread.");
    StopInProcess();
    return false;
  }
  return true;
}

void OVService::RequestStopOfProcess() {
  {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_instance.load()) {
      g_stopBeforeStart = true;
      return;
    }
  }
  StopInProcess();
}

void OVService::StopInProcess() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  OVService* service = g_instance.load();
  if (!service) return;
  service->Shutdown();
  // The loop of the service modes runs on another thread; its last pass
  // must be over before the manager and the object go.
  {
    std::unique_lock<std::mutex> loop(service->loopLock);
    service->loopEnded.wait(loop, [service] { return !service->loopRunning; });
  }
  service->SetManager(nullptr);
  g_instance.store(nullptr);
  delete service;
  g_instanceFileLock.Release();
}
