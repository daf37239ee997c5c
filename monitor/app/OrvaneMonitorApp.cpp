/*
 * Runs the desktop monitor: one wxApp object that holds the session with the backup service, the
 * main and debug windows, the tray icon and the updater. RunDesktopMonitor enters the toolkit,
 * OnInit builds the parts, and a one-second timer then posts think events that drive the session,
 * the window and the update check. Work on other threads (polling, starting the service, the
 * gateway check) reaches the windows through queued events, CallAfter or data kept under a lock.
 * EnsureServiceConfigured gets the service a configuration and StartupApp applies it. ShutdownApp
 * either ends the monitor or returns it to the gateway login, and ReleaseResources frees what is
 * left, once and in a fixed order.
 */
#include "monitor/app/OrvaneMonitorApp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <clocale>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "config/ConfigProxyServer.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/PresenceLock.h"
#include "foundation/port/SystemTime.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Trash.h"
#include "foundation/strings/CStrMgr.h"
#include "monitor/app/ConfigImport.h"
#include "monitor/app/MonitorCommandLine.h"
#include "monitor/app/MonitorIcons.h"
#include "monitor/app/MonitorStartupDialogs.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "net/TamberWebServices.h"
#include "monitor/app/MonitorTray.h"
#include "monitor/app/OVMFrame.h"
#include "monitor/app/OVMGatewayConnector.h"
#include "monitor/app/OVMSingleInstance.h"
#include "monitor/app/OVMUpdater.h"
#include "monitor/app/ServiceLocator.h"
#include "monitor/app/SyncBadgeRelay.h"
#include "monitor/app/SyncFolderPaths.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMDebugDialog.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/dialogs/ProxyCredentialManager.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/gateway/OVGatewayConnection.h"
#include "service/host/ProcessOptions.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/proxy/OVManagerMonitorData.h"
#include "service/proxy/OVManagerProxy.h"

// These events carry work to the GUI thread; their handlers are bound in the OrvaneMonitorApp
// constructor. A new event needs its definition here and a Bind there, or posting it has no
// effect.
wxDEFINE_EVENT(EVT_OVM_THINK, wxCommandEvent);
// A poll brought the service's status while a command waits for its effect.
wxDEFINE_EVENT(EVT_OVM_FAST_POLLED, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_SHUTDOWN, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_UPDATER_MESSAGE, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_SERVICE_CONNECTED, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_CONNECT_EXCEPTION, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_SHOW_GATEWAY_CONNECTOR, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_REMOTE_SERVICE_SELECTED, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_START_APP, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_SERVICE_EVENTS, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_CONNECTION_LOST, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_CLIENT_REPLACED, wxCommandEvent);

// Registers the application class with the toolkit without generating a main(): RunDesktopMonitor
// calls wxEntry itself.
wxIMPLEMENT_APP_NO_MAIN(OrvaneMonitorApp);

namespace {

constexpr int kTimerId = 10078;
// The beat of Think: whatever counts ticks there counts in seconds, so another interval changes
// those periods too.
constexpr int kThinkIntervalMs = 1000;
constexpr int kMainWindowId = 10048;

// The exit code wxEntry cannot carry: a start that ends on purpose (help, a
// second monitor) is no failure.
int g_exitCode = 0;

// A toolkit assertion is a fault of ours, not the user's: it goes to the
// debug log instead of a modal box that would stop the monitor's work.
void LogToolkitAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                      const wxString& message) {
  DebugPrint("Toolkit assertion %s failed in %s (%s:%d): %s", static_cast<const char*>(condition.utf8_str()),
             static_cast<const char*>(function.utf8_str()), static_cast<const char*>(file.utf8_str()), line,
             static_cast<const char*>(message.utf8_str()));
}

void OnStopSignal(int) {
  if (OrvaneMonitorApp* app = GetMonitorApp()) app->OnEndSession();
}

// Queues an event that carries nothing but its type. wxQueueEvent takes ownership of the heap
// object and may be called from any thread, so the sender neither deletes the event nor waits for
// its handler.
void PostAppEvent(wxEvtHandler* target, const wxEventType& type) {
  auto* event = new wxCommandEvent(type, -1);
  wxQueueEvent(target, event);
}

// The configure dialog's "File Sharing" panel.
constexpr int kFileSharingPanel = 21;

// Seconds from the steady clock, which does not jump when the user or a time server sets the wall
// clock. The values mean something only against each other: serviceWatch_ measures waiting times
// with them.
int64 SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}


}  // namespace

// Null before the toolkit has created its application object or when that object is of another
// class, so callers test the result.
OrvaneMonitorApp* GetMonitorApp() { return dynamic_cast<OrvaneMonitorApp*>(wxTheApp); }

// The session gets this object twice, once for each interface it works through, and keeps using it
// until ReleaseResources drops the session. The handlers bound below run on the GUI thread.
OrvaneMonitorApp::OrvaneMonitorApp()
    : session_(std::make_unique<MonitorSession>(this, this)),
      proxySettings_(std::make_unique<ConfigProxyServer>("proxyServer")),
      timer_(this, kTimerId) {
  Bind(wxEVT_TIMER, &OrvaneMonitorApp::OnTimer, this, kTimerId);
  Bind(EVT_OVM_THINK, &OrvaneMonitorApp::OnThink, this);
  // The window shows what a fast poll brought at once rather than at its
  // next second, so that a command's effect shows within the poll's half
  // second.
  Bind(EVT_OVM_FAST_POLLED, [this](wxCommandEvent&) {
    // Shares its guard with OnThink. A modal dialog opened during a think runs its own event loop,
    // which would deliver this event in the middle of the unfinished update.
    if (thinkRunning_ || !session_ || session_->exitPending.load()) return;
    thinkRunning_ = true;
    ThinkMainWindow(true);
    thinkRunning_ = false;
  });
  Bind(EVT_OVM_SHUTDOWN, [this](wxCommandEvent&) { ShutdownApp(true); });
  Bind(EVT_OVM_UPDATER_MESSAGE, &OrvaneMonitorApp::OnUpdaterMessage, this);
  Bind(EVT_OVM_SERVICE_CONNECTED, [this](wxCommandEvent&) { session_->OnConnectedToService(); });
  Bind(EVT_OVM_CONNECT_EXCEPTION, [this](wxCommandEvent&) { session_->OnConnectToServiceException(); });
  Bind(EVT_OVM_SERVICE_EVENTS, [this](wxCommandEvent&) {
    if (OVManagerProxy* proxy = session_->proxy()) proxy->DispatchPendingEvents();
  });
  Bind(EVT_OVM_START_APP, [this](wxCommandEvent&) {
    // False means that the start cannot go on. A start that is merely put off, because the service
    // is offline or a retry was chosen, returns true and leaves the monitor running.
    if (!StartupApp()) ShutdownApp(true);
  });
  Bind(EVT_OVM_CONNECTION_LOST, [this](wxCommandEvent&) { OnConnectionLost(); });
  Bind(EVT_OVM_SHOW_GATEWAY_CONNECTOR, [this](wxCommandEvent&) { OnShowGatewayConnector(); });
  Bind(EVT_OVM_REMOTE_SERVICE_SELECTED, [this](wxCommandEvent&) { OnRemoteServiceSelected(); });
  Bind(EVT_OVM_CLIENT_REPLACED, [this](wxCommandEvent&) {
    if (mainWindow_ != nullptr) mainWindow_->ResetMonitorData();
  });
  Bind(wxEVT_END_SESSION, [this](wxCloseEvent&) { OnEndSession(); });
  // Handled with neither a veto nor Skip(), so the query stops here and does not hold up the end
  // of the desktop session. The saving is done by the end-session handler above.
  Bind(wxEVT_QUERY_END_SESSION, [](wxCloseEvent&) {});
}

// Does nothing after OnEndSession has already released everything; released_ remembers that.
OrvaneMonitorApp::~OrvaneMonitorApp() { ReleaseResources(); }

// Only whether a portable settings path was given matters here, not its value: the monitor's own
// file then lies beside the program. ProgramDirectory() is joined without a slash, so its result
// has to end in one; the user's directory gets the slash here.
std::string OrvaneMonitorApp::SettingsPath() {
  const std::string& portable = ProcessOptions::Current().settingsPath;
  if (!portable.empty()) return port::ProgramDirectory() + kMonitorSettingsFileName;
  return port::UserSettingsDirectory() + "/" + kMonitorSettingsFileName;
}

// Builds the monitor in an order its parts depend on: settings before the window that is handed
// them, icons before the tray, the mode before the window title, the tray before the window.
// Returning false keeps the main loop from starting, and g_exitCode then decides what the process
// returns.
bool OrvaneMonitorApp::OnInit() {
  // The toolkit took the whole locale from the environment; numbers shown,
  // stored and sent keep the decimal point whatever the user's language.
  std::setlocale(LC_NUMERIC, "C");
  wxSetAssertHandler(LogToolkitAssert);
  // The pictures of the dialogs are PNG files; no other decoder is needed.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  // One serial for the whole run stands for trouble in reaching the service. StartupApp clears the
  // list entry under this same id once the service has answered.
  SetServiceTransportErrorId(NextExceptionSerial());
  settings_.Load(SettingsPath().c_str());

  // The icon files have to exist before the tray and the notifier are pointed at them. The folder
  // belongs to the effective user's runtime directory.
  iconFolder_ = port::RuntimeDirectoryOf(static_cast<uint32>(geteuid())) + "/icons";
  WriteMonitorIconTheme(iconFolder_);
  notifier_.SetIconPath(iconFolder_ + "/hicolor/scalable/apps/orvane-monitor.svg");

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i].utf8_str());
  MonitorSwitches switches;
  std::string errorText;
  if (!ParseMonitorCommandLine(args, switches, errorText)) {
    std::fputs(errorText.c_str(), stderr);
    g_exitCode = 2;
    ShutdownApp(true);
    return false;
  }
  exitDelayMinutes_ = switches.exitDelayMinutes;
  startAllBackups_ = switches.startAllBackups;
  backupsToStart_ = switches.backupsToStart;
  // Zero or less means that no port was given; the session then keeps the port it already has.
  if (switches.servicePort > 0) session_->servicePort.store(switches.servicePort);

  singleInstance_ = std::make_unique<OVMSingleInstance>(".orvaneinstance");
  // The running monitor notices the signal in its next Think and brings its window up. With the
  // bypass switch this process goes on beside it without signalling.
  if (singleInstance_->IsAnotherRunning() && !switches.bypassInstanceCheck) {
    singleInstance_->SignalFirstInstance(1001);
    singleInstance_.reset();
    // g_exitCode is still 0 here, so handing over to the first monitor counts as success.
    return false;
  }
  // A mode given on the command line wins over the one in the process options. It must be stored
  // before CreateMainWindow reads it for the title.
  session_->mode.store(switches.mode > 0 ? switches.mode : ProcessOptions::Current().mode);

  for (int signal : {SIGTERM, SIGHUP, SIGINT}) SetSignalHandler(signal, OnStopSignal);
  RegisterDebugEventReceiver(DebugEventSlot::Application, this);

  // Comes before the window is made: CreateMainWindow shows the window at once when there is no
  // tray to open it from.
  CreateTrayIcon();
  StartGatewayCheck();
  if (session_->gatewayMode.load() == 0) CreateMainWindow();
  session_->connection().SetPollInterval(MonitorSession::kNormalPollMs);
  wxCommandEvent first(EVT_OVM_THINK);
  // The first think runs directly rather than a second later. If it ends the monitor, the timer is
  // never started and OnInit reports false, so no main loop begins.
  OnThink(first);
  if (!session_->exitPending.load()) timer_.Start(kThinkIntervalMs);
  return !session_->exitPending.load();
}

// Stops what shows on the desktop. The session, settings and threads are let go later by
// ReleaseResources, which the destructor calls.
int OrvaneMonitorApp::OnExit() {
  notifier_.Stop();
  tray_.reset();
  return 0;
}

// Passes every event handler's call through one catch, so that an OVException a handler let escape
// ends that handler and not the event loop. It is reported only from debug level 3 up; other
// exception types pass through.
void OrvaneMonitorApp::HandleEvent(wxEvtHandler* handler, wxEventFunction func, wxEvent& event) const {
  try {
    wxApp::HandleEvent(handler, func, event);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::HandleEvent");
    if (g_debugLevel >= 3) ReportError(2, &e, "Unexpected exception from event %d", event.GetId());
  }
}

// Create may return null on a desktop without a tray; the code below and CreateMainWindow allow
// for that. The exit action asks without force, so the main window may refuse it.
void OrvaneMonitorApp::CreateTrayIcon() {
  MonitorTray::Actions actions;
  actions.viewActivityMonitor = [this] { ShowMainWindow(); };
  actions.configure = [this] { ShowConfiguration(); };
  actions.exit = [this] { RequestExit(false); };
  tray_ = MonitorTray::Create(iconFolder_, std::move(actions));
  if (tray_) tray_->SetIcon(TrayImage::kConnecting, "Orvane Monitor");
}

void OrvaneMonitorApp::SetTrayIconState(int state) {
  if (!tray_) return;
  TrayLook look;
  // Next compares with what the tray already shows. look is used only when it returns true, so
  // repeating a state on each tick does not set the icon again.
  if (trayState_.Next(state, look)) tray_->SetIcon(look.image, look.tooltip);
}

// Makes the window once; a second call changes nothing. It is also the way back after a gateway
// login, when the earlier window has been destroyed.
void OrvaneMonitorApp::CreateMainWindow() {
  if (mainWindow_ != nullptr) return;
  wxString title = "Orvane Activity Monitor";
  if (session_->mode.load() == MonitorSession::kModeStandalone) title += " - Standalone";
  mainWindow_ = new OVMFrame(nullptr, kMainWindowId, title, wxDefaultPosition, wxSize(600, 400), wxDEFAULT_FRAME_STYLE,
                             "frame", &settings_);
  // The switch counts in minutes, the window in seconds: 2 becomes 120.
  mainWindow_->SetExitDelaySeconds(exitDelayMinutes_ * 60);
  // The gateway check may have finished before there was a window to tell. Its answer was kept in
  // gatewayAvailable_ for this moment.
  if (gatewayAvailable_) mainWindow_->SetGatewayAvailable(true);
  {
    // PollForEvents reads pollData_ under the same lock, possibly from another thread. Sharing
    // ownership keeps the data alive for a poll in progress even after the window is gone.
    std::lock_guard<std::mutex> hold(pollDataLock_);
    pollData_ = mainWindow_->monitorData();
  }
  // The debug window can outlive the main one: CloseMainWindow leaves it open and ShutdownApp
  // destroys it. A new main window therefore finds it and keeps its text.
  if (debugWindow_ == nullptr) {
    debugWindow_ = new OVMDebugDialog(nullptr, wxID_ANY, "Orvane Debug Log", wxDefaultPosition, wxSize(600, 400),
                                      wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    debugWindow_->setDebugLevel = [this](int level) { SetDebugLevel(level); };
  }
  SetActive(false, mainWindow_);
  // Without a tray there is no other way to reach the monitor.
  if (session_->gatewayMode.load() != 0 || !tray_) {
    SetActive(true, mainWindow_);
    ShowMainWindow();
  }
}

void OrvaneMonitorApp::ShowMainWindow() {
  if (mainWindow_ == nullptr) return;
  mainWindow_->Show();
  mainWindow_->Iconize(false);
  mainWindow_->Raise();
}

void OrvaneMonitorApp::ShowConfiguration() {
  if (mainWindow_ == nullptr) return;
  ShowMainWindow();
  mainWindow_->ShowConfiguration(1, 0, 0);
}

// PrepareToExit may say no, and then nothing happens. The shutdown is queued rather than called,
// so the window is not destroyed while the menu or window handler that asked for it is still
// running.
void OrvaneMonitorApp::RequestExit(bool force) {
  if (mainWindow_ != nullptr && !mainWindow_->PrepareToExit(force)) return;
  PostAppEvent(this, EVT_OVM_SHUTDOWN);
}

// With exit true the monitor ends; with false it drops the session and goes back to the gateway
// login. The drives are stopped before the connection, because the request to stop them travels
// over it.
void OrvaneMonitorApp::ShutdownApp(bool exit) {
  // Set first: OnThink's work and the fast-poll handler look at this flag and return at once, so
  // none of them touches windows that are being taken down.
  session_->exitPending.store(exit);
  if (exit) timer_.Stop();
  mountPaths_.clear();
  StopDrivesStartedHere();
  session_->StopConnection();
  if (mainWindow_ != nullptr) {
    // The state is saved while the window still exists. Destroy() may delete a top-level window
    // later, so the pointer is cleared at once and nobody uses the dying window.
    mainWindow_->SaveStateAndRelease();
    mainWindow_->Destroy();
    mainWindow_ = nullptr;
  }
  if (debugWindow_ != nullptr) {
    debugWindow_->Destroy();
    debugWindow_ = nullptr;
  }
  if (exit) {
    ExitMainLoop();
    return;
  }
  // Mode 1 makes Think ask for the login window instead of serving the session.
  // EnsureGatewayConnector waits until mainWindow_ is null, which the steps above have seen to.
  session_->gatewayMode.store(1);
  session_->serviceConnected.store(false);
  // The session is dropped whole: a Hello cut off by the stop above would
  // otherwise keep the next connect from starting.
  session_->connecting.store(false);
  session_->managerRetained.store(false);
  // From here windows come and go (the login, then the main window again):
  // the last one closing must not end the monitor.
  SetExitOnFrameDelete(false);
  // Brings the login window up now instead of at the next timer tick.
  PostAppEvent(this, EVT_OVM_THINK);
}

void OrvaneMonitorApp::StopDrivesStartedHere() {
  // At the password-prompt security levels the monitor, not the service,
  // started the drives: they stop with the monitor's session.
  OVManagerProxy* proxy = session_->proxy();
  if (proxy == nullptr || !session_->managerRetained.load()) return;
  try {
    std::unique_ptr<GlobalConfig> config = proxy->GetActiveConfiguration();
    // The lowest bit of securityFlags decides, as it does in StartupNetworkDrives: a value of 3
    // stops the drives here, a value of 2 leaves them to the service.
    if (config && (config->securityFlags.GetValue() & 1) != 0) proxy->ShutdownDrives();
  } catch (OVException& e) {
    // The error goes no further: a service that no longer answers must not keep the shutdown from
    // finishing.
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::ShutdownApp");
  }
}

// Ends the process on the spot. The window saves its state first, because ReleaseResources then
// writes the settings and clears them. It needs no Destroy(), as the process does not outlive this
// call.
void OrvaneMonitorApp::OnEndSession() {
  if (mainWindow_ != nullptr) {
    mainWindow_->SaveStateAndRelease();
    mainWindow_ = nullptr;
  }
  ReleaseResources();
  std::fflush(nullptr);
  // _Exit runs no destructors or exit handlers and flushes no streams, which is why the release
  // and the flush are done by hand just before.
  std::_Exit(0);
}

// Runs once, whichever of OnEndSession and the destructor comes first. The order matters: threads
// and callbacks that use this object stop before the members they use go away.
void OrvaneMonitorApp::ReleaseResources() {
  if (released_) return;
  released_ = true;
  // The starter thread calls back into this object, so it has to end first. That can take as long
  // as the start command itself.
  if (serviceStarter_.joinable()) serviceStarter_.join();
  UnregisterDebugEventReceiver(DebugEventSlot::Application, this);
  session_->StopConnection();
  settings_.Save(SettingsPath().c_str());
  settings_.Clear();
  if (updater_) {
    updater_->Shutdown();
    updater_.reset();
  }
  session_.reset();
  // The gateway transport points into the connection: it goes first.
  ResetTransport();
  gatewayConnection_.reset();
  {
    // The check thread tests appAlive and calls CallAfter under this lock. Once the flag is
    // cleared here, the thread no longer touches the application and uses nothing but the state it
    // shares ownership of.
    std::lock_guard<std::mutex> hold(gatewayCheckState_->lock);
    gatewayCheckState_->appAlive = false;
  }
  if (gatewayCheck_.joinable()) {
    // A check still waiting for the network does not hold up the exit.
    if (gatewayCheckState_->done.load()) {
      gatewayCheck_.join();
    } else {
      gatewayCheck_.detach();
    }
  }
}

void OrvaneMonitorApp::OnTimer(wxTimerEvent&) { PostAppEvent(this, EVT_OVM_THINK); }

// Drops a tick that arrives while an earlier one is still busy, for instance inside a modal
// dialog's event loop. Nothing is lost, since the timer brings the next one within a second.
void OrvaneMonitorApp::OnThink(wxCommandEvent&) {
  if (thinkRunning_) return;
  thinkRunning_ = true;
  Think();
  thinkRunning_ = false;
}

// Updates the window and keeps its errors here, so a failed update does not cost Think the steps
// that follow.
void OrvaneMonitorApp::ThinkMainWindow(bool afterFastPoll) {
  if (mainWindow_ == nullptr) return;
  try {
    mainWindow_->Think(afterFastPoll);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::Think");
    // A handle the service no longer knows means another client took it.
    if (e.GetCode() == xBadObjectHandle) session_->OnAnotherClientConnected();
    if (g_debugLevel >= 3) ReportError(2, &e, "Error updating the main window");
  }
}

// One tick, on the GUI thread: first housekeeping and a pending window close, then either the
// gateway login or the session, and after the session the service advice, window or tray, update
// check and debug text.
void OrvaneMonitorApp::Think() {
  if (!session_ || session_->exitPending.load()) return;
  // True at ticks 10, 20, 30 and so on, which is about every ten seconds.
  if (++thinkCount_ % 10 == 0) CStrMgr::TrimFreeLists(200);
  // Set by OnConnectionLost. CloseMainWindow leaves the flag standing while dialogs are still
  // closing, so each tick tries again until the window is gone.
  if (closeMainWindowPending_) CloseMainWindow();
  if (singleInstance_ && singleInstance_->IsSignalled()) ShowMainWindow();
  // While the user is choosing a remote service there is no session to serve.
  // OnRemoteServiceSelected sets mode 2, and the next tick goes past this point.
  if (session_->gatewayMode.load() == 1) {
    EnsureGatewayConnector();
    return;
  }
  session_->Think();
  // The session's turn can end the monitor, for example when the user declines the setup. The
  // windows are gone by then and the rest of the tick must not run.
  if (session_->exitPending.load()) return;
  ServiceWatchThink();
  if (mainWindow_ != nullptr) {
    ThinkMainWindow();
  } else {
    // Without a window the tray state is derived here: 1 when the service is connected and the
    // session is held, otherwise 5.
    SetTrayIconState(session_->serviceConnected.load() && session_->managerRetained.load() ? 1 : 5);
  }
  if (session_->serviceConnected.load() && session_->managerRetained.load()) {
    try {
      UpdateCheckThink();
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::Think");
      if (g_debugLevel >= 3) ReportError(2, &e, "Checking for updates");
    }
  }
  // Other threads add to the text under this lock, but only this thread writes it into the window.
  // Without a debug window the text stays and waits.
  std::lock_guard<std::mutex> hold(debugTextLock_);
  if (!pendingDebugText_.empty() && debugWindow_ != nullptr) {
    debugWindow_->logText->AppendText(wxString::FromUTF8(pendingDebugText_));
    pendingDebugText_.clear();
  }
}

// Advises the user when a local service cannot be reached. Other modes and gateway sessions are
// left out, because there no service of this machine is awaited.
void OrvaneMonitorApp::ServiceWatchThink() {
  if (session_->mode.load() != MonitorSession::kModeMonitor || session_->gatewayMode.load() != 0) return;
  const bool connecting = !session_->serviceConnected.load();
  ServiceStatus status;
  // The status is looked up only while there is no connection. Observe is still told on every
  // tick, so the watch also learns when the connection is back.
  const bool found = connecting && FindServiceStatus(status);
  serviceWatch_.Observe(SteadySeconds(), connecting, found);
  if (mainWindow_ == nullptr) return;
  // A port held under another account overrides what the watch would suggest.
  ServiceAdvice advice = connecting && session_->portHeldByOtherAccount.load()
                            ? PortHeldByOtherAccountAdvice()
                            : serviceWatch_.Advice(FindInstalledServiceUnits());
  // A start is already under way, so the offer is withdrawn until its result has come back.
  if (serviceStarting_.load()) advice.offerStart = false;
  mainWindow_->ShowServiceAdvice(advice);
}

void OrvaneMonitorApp::StartService() {
  // exchange sets the flag and tells whether it was set before, so a second click during a start
  // does nothing.
  if (serviceStarting_.exchange(true)) return;
  // A std::thread must not be assigned over while joinable, as that terminates the program. The
  // earlier thread has already handed in its result by now, since that callback is what cleared
  // serviceStarting_, so the join is short.
  if (serviceStarter_.joinable()) serviceStarter_.join();
  serviceWatch_.Restarted(SteadySeconds());
  // systemctl waits until the service says it is ready: not on the GUI
  // thread.
  serviceStarter_ = std::thread([this] {
    const CommandOutcome outcome = StartUserService();
    // Back on the GUI thread: the flag is cleared whatever the outcome, and only a failure is
    // shown. An exit code of 5 gives "ended with 5.", a negative one "did not run to its end."
    CallAfter([this, outcome] {
      serviceStarting_.store(false);
      if (outcome.exitCode == 0) return;
      const std::string message = std::string("\"systemctl --user start ") + kUserServiceUnit + "\" " +
                                  (outcome.exitCode < 0 ? std::string("did not run to its end.")
                                                        : "ended with " + std::to_string(outcome.exitCode) + ".");
      ShowErrorDialog(mainWindow_, "Orvane Error", "The Orvane Service could not be started.", message.c_str(),
                      outcome.output.c_str(), 2);
    });
  });
}

// Asks on a thread of its own whether a gateway is configured, since the answer may wait for the
// network. The proxy address is read beforehand on the GUI thread, because StartupApp and
// configurationChanged replace proxySettings_.
void OrvaneMonitorApp::StartGatewayCheck() {
  if (gatewayCheck_.joinable()) return;
  std::shared_ptr<GatewayCheckState> state = gatewayCheckState_;
  const CStr proxy = proxySettings_->GetProxyURL();
  gatewayCheck_ = std::thread([this, state, proxy] {
    const bool available = OVGatewayConnection::IsGatewayConfigured(proxy);
    // Held to the end of the thread function, across both the appAlive test and CallAfter, so
    // ReleaseResources cannot take the application away between the two.
    std::lock_guard<std::mutex> hold(state->lock);
    state->done.store(true);
    if (!state->appAlive || !available) return;
    CallAfter([this] {
      // Kept as well as passed on, for the case that no main window exists yet.
      gatewayAvailable_ = true;
      if (mainWindow_ != nullptr) mainWindow_->SetGatewayAvailable(true);
    });
  });
}

void OrvaneMonitorApp::EnsureGatewayConnector() {
  // Think comes here every second in mode 1; connectorShown_ lets the login be asked for once. The
  // old main window has to be gone first.
  if (connectorShown_ || mainWindow_ != nullptr) return;
  connectorShown_ = true;
  if (!gatewayConnection_) gatewayConnection_ = std::make_unique<OVGatewayConnection>();
  ::PostAppEvent(this, EVT_OVM_SHOW_GATEWAY_CONNECTOR);
}

void OrvaneMonitorApp::OnShowGatewayConnector() {
  if (gatewayConnector_ == nullptr) {
    gatewayConnector_ = new OVMGatewayConnector(nullptr, gatewayConnection_.get());
    // The connector may ask for the exit while it is being constructed, before it was ever shown.
    // It is then destroyed here and the monitor ends.
    if (gatewayConnector_->ExitRequested()) {
      gatewayConnector_->Destroy();
      gatewayConnector_ = nullptr;
      ShutdownApp(true);
      return;
    }
    // The window ends the monitor itself (Cancel, close): it must not be
    // destroyed twice.
    gatewayConnector_->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
      // Destroy events of child controls travel up to this window too, hence the comparison. The
      // pointer is cleared only for the connector itself, and Skip() lets the toolkit's own
      // handling go on.
      if (event.GetEventObject() == gatewayConnector_) gatewayConnector_ = nullptr;
      event.Skip();
    });
  }
  gatewayConnector_->Show();
  gatewayConnector_->Raise();
  SetActive(true, gatewayConnector_);
}

// Leaves the login for the chosen service. The member is cleared before Destroy(), so the destroy
// handler finds no match and a later login makes a new window. Clearing connectorShown_ allows
// that login.
void OrvaneMonitorApp::OnRemoteServiceSelected() {
  if (gatewayConnector_ != nullptr) {
    OVMGatewayConnector* connector = gatewayConnector_;
    gatewayConnector_ = nullptr;
    connector->Destroy();
  }
  session_->gatewayMode.store(2);
  connectorShown_ = false;
}

// A local session keeps its window with emptied data and waits for the service. A gateway session
// tells the user and gives its window up, but leaves the closing to the next Think, where open
// dialogs can be wound up first.
void OrvaneMonitorApp::OnConnectionLost() {
  const bool gateway = session_->gatewayMode.load() != 0;
  if (gateway) {
    wxMessageBox("The connection to the remote service has been lost.  You will be returned to the login window.",
                 "Connection Lost", wxOK | wxCENTRE);
  }
  if (mainWindow_ != nullptr) mainWindow_->ResetMonitorData();
  if (gateway) {
    SetTrayIconState(1);
    closeMainWindowPending_ = true;
  }
}

// Makes the periodic update check when the service is online and the schedule says it is due.
// Errors go on to Think, which reports them.
void OrvaneMonitorApp::UpdateCheckThink() {
  OVManagerProxy* proxy = session_->proxy();
  if (proxy == nullptr) return;
  const bool allowed = IsUpdateCheckAllowed();
  if (!allowed || !proxy->IsOnline(true, nullptr)) return;
  const bool dialogShown = updater_ && updater_->IsDialogShown();
  const int64 now = static_cast<int64>(std::time(nullptr));
  if (!updateSchedule_.IsDue(settings_, now, allowed, true, dialogShown)) return;
  try {
    std::unique_ptr<GlobalConfig> config = proxy->GetActiveConfiguration();
    // The time is kept before the check runs, also when checks are off.
    settings_.SetInt("updater.last_check", static_cast<int>(now));
    if (config && config->enableUpdateCheck.GetValue()) {
      // The updater is made at the first check that needs it, whether that comes from here or from
      // CheckForUpdatesNow.
      if (!updater_) updater_ = std::make_unique<OVMUpdater>(settings_, this);
      updater_->CheckForUpdates(false, ProxyURL().c_str());
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::UpdateCheckThink");
    throw;
  }
}

bool OrvaneMonitorApp::IsUpdateCheckAllowed() const {
  return session_ && session_->mode.load() != MonitorSession::kModeStandalone;
}

// The check the user asks for. It does not consult the schedule or the configuration's switch, but
// standalone mode still rules it out.
void OrvaneMonitorApp::CheckForUpdatesNow() {
  if (!IsUpdateCheckAllowed()) return;
  if (!updater_) updater_ = std::make_unique<OVMUpdater>(settings_, this);
  updater_->CheckNow(ProxyURL().c_str());
}

// An event with text carries the message to show, with a nonzero number marking it as an error. An
// event without text means there is an update dialog to show.
void OrvaneMonitorApp::OnUpdaterMessage(wxCommandEvent& event) {
  if (!event.GetString().empty()) {
    // A check that failed is said as an error, not as news.
    wxMessageBox(event.GetString(), "Orvane Updater",
                 wxOK | wxCENTRE | (event.GetInt() != 0 ? wxICON_ERROR : wxICON_INFORMATION));
    return;
  }
  if (updater_) updater_->ShowUpdateDialog();
}

std::string OrvaneMonitorApp::ProxyURL() {
  if (!proxySettings_) return std::string();
  return static_cast<const char*>(proxySettings_->GetProxyURL());
}

void OrvaneMonitorApp::CloseMainWindow() {
  if (mainWindow_ != nullptr) {
    // Dialogs owned by the window close first, because a modal one still has its own event loop
    // running on top of the window.
    for (wxWindow* child : mainWindow_->GetChildren()) {
      if (child->IsTopLevel()) child->Close(true);
    }
    for (wxWindow* child : mainWindow_->GetChildren()) {
      // A dialog is still there: give up for now. closeMainWindowPending_ stays set, so the next
      // tick repeats the whole attempt.
      if (child->IsTopLevel() && !child->IsBeingDeleted()) return;
    }
    session_->StopConnection();
    mainWindow_->SaveStateAndRelease();
    mainWindow_->Destroy();
    mainWindow_ = nullptr;
  }
  closeMainWindowPending_ = false;
}

// ---- The session's needs ------------------------------------------------------

void OrvaneMonitorApp::Post(SessionEvent ev) {
  // Turns the session's notices into queued events, so the session can send them from any thread
  // and their handlers still run on the GUI thread. A new SessionEvent needs a case here, a
  // defined event and a Bind in the constructor.
  switch (ev) {
    case SessionEvent::kServiceConnected:
      ::PostAppEvent(this, EVT_OVM_SERVICE_CONNECTED);
      break;
    case SessionEvent::kConnectException:
      ::PostAppEvent(this, EVT_OVM_CONNECT_EXCEPTION);
      break;
    case SessionEvent::kServiceEvents:
      ::PostAppEvent(this, EVT_OVM_SERVICE_EVENTS);
      break;
    case SessionEvent::kStartApp:
      ::PostAppEvent(this, EVT_OVM_START_APP);
      break;
    case SessionEvent::kConnectionLost:
      ::PostAppEvent(this, EVT_OVM_CONNECTION_LOST);
      break;
    case SessionEvent::kClientReplaced:
      ::PostAppEvent(this, EVT_OVM_CLIENT_REPLACED);
      break;
  }
}

void OrvaneMonitorApp::ShowFatalConnectionError(const OVException& error, const char* text) {
  ShowExceptionMessage(2, error, text);
}

// Returns 1 when a password was entered, 2 when the user chose to clear the configuration and 0
// when the prompt was cancelled. password is written only in the first case.
int OrvaneMonitorApp::PromptForPassword(CStr& password) {
  PasswordPromptDialog dialog(mainWindow_, wxID_ANY, "Password required to start", wxDefaultPosition,
                              wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox", true);
  const int result = dialog.ShowModal();
  if (result == wxID_OK) {
    password = dialog.password.utf8_str().data();
    return 1;
  }
  return result == wxID_CLEAR ? 2 : 0;
}

// Replaces the service's configuration with an empty one. With a held session this goes through
// the proxy, otherwise as a bare call to the service. Errors are shown to the user here, so
// callers need only the result.
bool OrvaneMonitorApp::ClearConfig() {
  OVManagerProxy* proxy = session_->proxy();
  if (session_->managerRetained.load() && proxy != nullptr) {
    try {
      proxy->SetConfig(CreateGlobalConfig());
      return true;
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::ClearConfig");
      if (g_debugLevel >= 3) ReportError(2, &e, "Error resetting configuration");
      ShowExceptionMessage(2, e, "Error resetting configuration");
      return false;
    }
  }
  // No session yet (the password prompt): the service is asked directly.
  try {
    TXRMethodCall call("ClearConfig");
    call.EndParams();
    TXRMethodResponse response;
    GetTransport()->Perform(&call, &response, 60);
    // What was known of the earlier session no longer holds after the clear: it is not held, and
    // no other client counts as having displaced it.
    session_->managerRetained.store(false);
    session_->disabledByOtherClient.store(0);
    return true;
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::ClearConfig");
    if (g_debugLevel >= 3) ReportError(2, &e, "Error clearing configuration");
    ShowExceptionMessage(2, e, "Error clearing configuration");
    return false;
  }
}

// Gets the service a configuration in three steps: load the existing settings, offer to import the
// user's older ones, and last set an empty configuration and run the wizard. False means there is
// no proxy or the monitor is ending. Transport errors are thrown to the caller.
bool OrvaneMonitorApp::EnsureServiceConfigured() {
  OVManagerProxy* proxy = session_->proxy();
  if (proxy == nullptr) return false;
  bool exitRequested = false;
  const std::string& portable = ProcessOptions::Current().settingsPath;
  // Runs without the wizard: when there is nothing to load, the import below is to be offered
  // first.
  if (ConfigureService(false, true, portable.empty() ? nullptr : portable.c_str(), exitRequested)) return true;
  if (exitRequested) {
    ShutdownApp(true);
    return false;
  }
  // Settings that a per-user service of this user left behind.
  if (session_->mode.load() != MonitorSession::kModeStandalone && HasPreviousUserSettings()) {
    const int answer = wxMessageBox(
        "Orvane found a previous configuration associated with your user account. You can save time and ensure "
        "Orvane runs as expected by importing your old settings.\n\nWould you like to convert your previous "
        "configuration for use by the new Orvane service and all users on this computer?",
        "Configure Orvane", wxYES_NO | wxICON_WARNING);
    if (answer == wxYES) {
      // The result is not needed here: whether the import or its wizard left a configuration is
      // asked of the service itself further down.
      ConfigureService(true, false, nullptr, exitRequested);
      if (exitRequested) {
        ShutdownApp(true);
        return false;
      }
    }
  }
  if (proxy->IsConfigured()) return true;
  // Nothing to load or import: an empty configuration and the first-time
  // setup.
  proxy->SetConfig(CreateGlobalConfig());
  if (!RunFirstTimeSetupWizard()) {
    // A wizard that failed on an error leaves the monitor running with the
    // error in its list; only a cancelled one has ended it.
    return !session_->exitPending.load();
  }
  proxy->SaveConfig(2);
  return true;
}

// Loads or imports settings, starting with an empty password and asking for another as long as it
// is wrong. The inner catch speaks to the user and sorts the errors; whatever it rethrows reaches
// the outer catch, which chooses between the wizard, giving up and passing the error on.
bool OrvaneMonitorApp::ConfigureService(bool import, bool noWizard, const char* settingsPath,
                                        bool& exitRequested) {
  exitRequested = false;
  OVManagerProxy* proxy = session_->proxy();
  CStr password;
  bool first = true;
  for (;;) {
    bool addLocation = true;
    try {
      try {
        if (import) {
          std::unique_ptr<GlobalConfig> config(
              TamberConfigFile::ImportGlobalConfigFromFile(password, false, kSettingsFileName));
          if (!config) OV_THROW(xInvalidSettingsData, "No previous settings to import");
          // The callback is for a mapped drive that needs an answer from the user. It only says
          // that network shares are not available and returns false, without filling in the
          // strings it was given.
          ConvertMappedDrives(*config, SystemNetworkConnections(),
                              [this](char, const std::string&, const std::string&, std::string&, std::string&) {
                                MonitorStartupDialogs dialogs([this] { return static_cast<wxWindow*>(mainWindow_); },
                                                              [](wxDialog* d) { return d->ShowModal(); });
                                dialogs.NotAvailable("network share");
                                return false;
                              });
          proxy->SetConfig(std::move(config));
        } else if (!proxy->LoadConfig(password, false, settingsPath)) {
          OV_THROW(xInvalidSettingsData, "No settings file");
        }
        return true;
      } catch (OVException& e) {
        if (g_debugLevel >= 4) ReportError(1, &e, "Failed to load configuration file");
        switch (e.GetCode()) {
          case xCorruptedSettingsData: {
            const int answer = wxMessageBox(
                "Orvane is unable to parse your configuration file and it may be corrupt. Please contact support. "
                "You may also re-run the initial setup wizard that will create a new settings file and resolve the "
                "issue, but you will have to recreate your backup jobs. None of your data has been affected.\n\nDo "
                "you wish to re-run the initial setup wizard?",
                "Corrupted Settings File", wxYES_NO | wxICON_ERROR);
            if (answer != wxYES) {
              exitRequested = true;
              return false;
            }
            // The user agreed to set up anew. The outer catch then returns false when noWizard is
            // set, leaving the wizard to EnsureServiceConfigured, or runs it itself.
            throw;
          }
          case xSettingsDataPermissions:
            wxMessageBox(wxString::FromUTF8(std::string("Orvane is unable to read your existing settings file.  "
                                                        "Please check permissions on the file and try running "
                                                        "again\n\nFilename:\n") +
                                            static_cast<const char*>(e.GetErrorDetails())),
                         "Unable to read settings file", wxOK | wxICON_ERROR);
            exitRequested = true;
            return false;
          case xSettingsPasswordInvalid: {
            // The first failure comes from the empty password tried before anyone was asked, so it
            // brings the prompt without calling a password incorrect.
            if (!first) {
              wxMessageBox(
                  "Sorry, that password is incorrect.  Please try again.\n\nNote: If your password was recently "
                  "changed, you will need to enter in your old one first.  Then, you will be prompted for your new "
                  "password.",
                  "Password incorrect", wxOK | wxICON_ERROR);
            }
            first = false;
            PasswordPromptDialog dialog(nullptr, wxID_ANY, "Password required to start", wxDefaultPosition,
                                        wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox", true);
            const int result = dialog.ShowModal();
            if (result == wxID_OK) {
              password = dialog.password.utf8_str().data();
              // Leaves the catch block and goes round the outer loop, which tries the same load or
              // import again with the new password.
              continue;
            }
            if (result == wxID_CLEAR) {
              password = "";
              // The user chose to clear rather than to remember the password: the outer catch
              // carries on as if there were no usable settings.
              throw;
            }
            exitRequested = true;
            return false;
          }
          case xSettingsDecryptionFailed:
            addLocation = false;
            throw;
          default:
            throw;
        }
      }
    } catch (OVException& e) {
      if (addLocation) e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::ConfigureService");
      // The link to the service failed, which says nothing about the settings. A wizard would need
      // the same link, so the error goes to the caller.
      if (e.GetCode() == xServiceTransport || e.GetCode() == xGatewayTransport) {
        e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::ConfigureService");
        throw;
      }
      if (noWizard) return false;
      if (RunFirstTimeSetupWizard()) return true;
      exitRequested = true;
      return false;
    }
  }
}

// Asks the service for an empty configuration, so the proxy must exist; callers check that first.
// Standalone mode gets a cache folder relative to the working directory and a log duration of 0.
std::unique_ptr<GlobalConfig> OrvaneMonitorApp::CreateGlobalConfig() {
  try {
    std::unique_ptr<GlobalConfig> config = session_->proxy()->GetEmptyConfiguration();
    if (config && session_->mode.load() == MonitorSession::kModeStandalone) {
      config->cacheDirectory.SetValue("./cache/");
      config->logDuration.SetValue(0);
    }
    return config;
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::CreateGlobalConfig");
    throw;
  }
}

namespace {

FirstTimeSetupRunner& FirstTimeSetup() {
  // Made at the first call, so a registration during static initialisation in another source
  // already finds it constructed. Until something is registered the runner is empty, which
  // RunFirstTimeSetupWizard tests.
  static FirstTimeSetupRunner runner;
  return runner;
}

}  // namespace

void RegisterFirstTimeSetupWizard(FirstTimeSetupRunner runner) { FirstTimeSetup() = std::move(runner); }

// Three ends: OK returns true and asks for the start steps to run again, an error returns false
// and changes nothing more, and a cancel removes the service's configuration, ends the monitor and
// returns false. Callers tell the last two apart by exitPending.
bool OrvaneMonitorApp::RunFirstTimeSetupWizard() {
  if (mainWindow_ != nullptr) {
    SetActive(true, mainWindow_);
    ShowMainWindow();
  }
  OVManagerProxy* proxy = session_->proxy();
  int answer = wxID_CANCEL;
  try {
    if (proxy != nullptr && FirstTimeSetup()) {
      // The wizard changes the service's configuration, which must exist:
      // an empty one when the service has none (after a clear, say).
      if (!proxy->IsConfigured()) proxy->SetConfig(CreateGlobalConfig());
      proxy->BackupConfig();
      int restoreBucketID = 0;
      answer = FirstTimeSetup()(mainWindow_, *proxy, restoreBucketID);
      // Zero means that the wizard chose no disk to restore from. Otherwise the window remembers
      // the disk for after the start.
      if (answer == wxID_OK && restoreBucketID != 0 && mainWindow_ != nullptr) {
        mainWindow_->SetPendingRestoreBucketID(restoreBucketID);
      }
    } else if (proxy != nullptr) {
      ShowErrorDialog(mainWindow_, "Orvane Error", "Unable to create setup wizard.", "Unable to create setup wizard.",
                      nullptr, 2);
    }
  } catch (OVException& e) {
    // An error is no choice of the user's: the settings the service has
    // stay, and nothing is shut down for it.
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::RunFirstTimeSetupWizard");
    if (g_debugLevel >= 3) ReportError(2, &e, "Error during setup wizard");
    return false;
  }
  if (answer == wxID_OK) {
    // Whoever ran the wizard, the start steps run again for what it set up
    // once the service reports online.
    session_->startPending.store(true);
    return true;
  }
  try {
    if (proxy != nullptr) {
      // An error in these two calls is reported but does not stop the exit below.
      proxy->Shutdown();
      proxy->DeleteConfig();
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::RunFirstTimeSetupWizard");
    if (g_debugLevel >= 3) ReportError(2, &e, "Error during setup wizard");
  }
  ShutdownApp(true);
  return false;
}

void OrvaneMonitorApp::ShowConfigurationError() {
  wxMessageBox("Orvane has not been properly configured and cannot run. Please try again or contact support.",
               "Configuration Error", wxOK | wxICON_ERROR | wxCENTRE);
}

// Applies the service's configuration to the monitor and starts what depends on it. It may run
// several times in one run: after a retry, after the wizard and after a new connection. False
// makes the event handler end the monitor.
bool OrvaneMonitorApp::StartupApp() {
  // Cleared first, because the offline and retry paths below set it again to ask for another
  // start.
  session_->startPending.store(false);
  OVManagerProxy* proxy = session_->proxy();
  if (proxy == nullptr) return true;
  try {
    if (!proxy->IsOnline(true, nullptr)) {
      // The connection thread posts the start again once a poll finds the
      // service online.
      session_->startPending.store(true);
      return true;
    }
    proxy->Startup();
    try {
      std::unique_ptr<GlobalConfig> config = proxy->GetActiveConfiguration();
      if (config) {
        proxySettings_ = std::make_unique<ConfigProxyServer>(config->proxyServer, true);
        if (mainWindow_ != nullptr) {
          // The window gets a copy of its own, since config is still needed for the steps below.
          mainWindow_->UpdateForConfig(std::make_unique<GlobalConfig>(*config, true));
          // Reading the configuration has shown that the service answers, so the listed connection
          // error is out of date.
          SendClearExceptionEvent(GetServiceTransportErrorId());
        }
        if (config->enableDebugMode.GetValue()) g_debugLevel.store(5);
        notifier_.SetEnabled(config->sendGrowlNotifications.GetValue());
        StartupNetworkDrives(*config);
      }
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::StartupApp");
      throw;
    }
    const std::string configPath = QueryLastConfigFileName();
    if (g_debugLevel >= 3) DebugPrint("Configuration Path: %s", configPath.c_str());
    // Counted up by the retry branch below: this start succeeded after at least one that failed.
    if (retriedErrorCount_ >= 1) {
      OVException recovered;
      ListException(0, &recovered, "Orvane has recovered from one or more errors and completed startup successfully.",
                    true);
    }
    if (startAllBackups_ || !backupsToStart_.empty()) {
      try {
        StartRequestedBackups(*proxy);
      } catch (OVException& e) {
        e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::StartupApp");
        throw;
      }
    }
    if (mainWindow_ != nullptr) mainWindow_->SetExitDelaySeconds(exitDelayMinutes_ * 60);
    return true;
  } catch (OVException& e) {
    if (g_debugLevel >= 4) ReportError(1, &e, "Failed to startup");
    switch (HandleStartupException(e)) {
      case kStartupRetry:
        ++retriedErrorCount_;
        session_->startPending.store(true);
        return true;
      case kStartupStartOver:
        // The wizard runs only if the old configuration could be cleared; ClearConfig has already
        // shown its own error otherwise.
        return ClearConfig() && RunFirstTimeSetupWizard();
      default:
        // A dialog closed by a lost connection or a takeover decided
        // nothing: the start runs again with the next session instead of
        // ending the monitor.
        return !session_->managerRetained.load();
    }
  }
}

void OrvaneMonitorApp::StartupNetworkDrives(const GlobalConfig& config) {
  OVManagerProxy* proxy = session_->proxy();
  try {
    // The counterpart of StopDrivesStartedHere: with this bit set the monitor starts the drives
    // and stops them again at its end.
    if ((config.securityFlags.GetValue() & 1) != 0) proxy->StartDrives();
    if (session_->mode.load() != MonitorSession::kModeStandalone) proxy->UpdateNetworkDrives();
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::StartupNetworkDrives");
    throw;
  }
}

void OrvaneMonitorApp::StartRequestedBackups(OVManagerProxy& proxy) {
  std::unique_ptr<GlobalConfig> config = proxy.GetActiveConfiguration();
  if (!config) return;
  // BackupsToStart turns the request into pairs of disk and job. If starting one throws, the
  // request is not cleared below and stands for the next start.
  for (const auto& [bucketID, backupJobID] : BackupsToStart(*config, startAllBackups_, backupsToStart_)) {
    proxy.RunBackup(bucketID, backupJobID);
  }
  // The command line asked for one start: a later start-up of the same run
  // (after a lost connection) starts nothing again.
  startAllBackups_ = false;
  backupsToStart_.clear();
}

// Goes through the main window when there is one, so the frame knows of the dialog it is waiting
// on.
int OrvaneMonitorApp::RunStartupDialog(wxDialog* dialog) {
  if (mainWindow_ != nullptr) return mainWindow_->RunModalDialog(dialog);
  return dialog->ShowModal();
}

// Lets the user settle a failed start and returns one of the kStartup codes, on which StartupApp
// acts. The window is shown first, so the dialogs do not open over a hidden parent.
int OrvaneMonitorApp::HandleStartupException(const OVException& error) {
  ShowMainWindow();
  OVManagerProxy* proxy = session_->proxy();
  if (proxy == nullptr) return kStartupGiveUp;
  ProxyCredentialManager store(*proxy);
  if (!startupDialogs_) {
    startupDialogs_ = std::make_unique<MonitorStartupDialogs>([this] { return static_cast<wxWindow*>(mainWindow_); },
                                                              [this](wxDialog* d) { return RunStartupDialog(d); });
  }
  // The store lives for this recovery only: the dialogs lose it after.
  struct Lend {
    MonitorStartupDialogs* dialogs;
    ~Lend() {
      if (dialogs != nullptr) dialogs->SetManager(nullptr, nullptr);
    }
  } lend{dynamic_cast<MonitorStartupDialogs*>(startupDialogs_.get())};
  // Null when startupDialogs_ holds another implementation, which then gets no store lent.
  if (lend.dialogs != nullptr) {
    lend.dialogs->SetManager([&store] { return static_cast<CredentialManager*>(&store); }, proxySettings_.get());
  }
  return RecoverFromStartupException(error, retriedErrorCount_, *startupDialogs_, store, DefaultStartupLinks());
}

// Called for each poll of the service. The lock covers only copying the pointer, so the GUI thread
// does not wait for a poll that takes its time, and the copy keeps the data alive meanwhile.
bool OrvaneMonitorApp::PollForEvents(OVManagerProxy& proxy) {
  std::shared_ptr<OVManagerMonitorData> data;
  {
    std::lock_guard<std::mutex> hold(pollDataLock_);
    data = pollData_;
  }
  // Without a window the events still come, the status is not asked for.
  if (!data) return proxy.PollForEvents(nullptr, nullptr);
  const bool events = proxy.PollForEvents(&lastLoggerModifiedTime_, data.get());
  // Ticks are left while a command waits for its effect. The event makes the window show the new
  // status now instead of at the next think.
  if (session_->fastPollTicks.load() > 0) PostAppEvent(this, EVT_OVM_FAST_POLLED);
  return events;
}

// ---- Manager events -------------------------------------------------------------

void OrvaneMonitorApp::backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucketID,
                                      int backupJobID, int32 notifyParameter) {
  // Both lists belong to whoever receives them. With no window to take them over they are deleted
  // here.
  if (mainWindow_ == nullptr) {
    delete found;
    delete deleted;
    return;
  }
  mainWindow_->backupFileList(found, deleted, bucketID, backupJobID, notifyParameter);
}

void OrvaneMonitorApp::configurationChanged() {
  // session_ is null once ReleaseResources has run. An event that still arrives then finds no
  // proxy and ends here.
  OVManagerProxy* proxy = session_ ? session_->proxy() : nullptr;
  if (proxy == nullptr) return;
  try {
    std::unique_ptr<GlobalConfig> config = proxy->GetActiveConfiguration();
    if (!config) return;
    proxySettings_ = std::make_unique<ConfigProxyServer>(config->proxyServer, true);
    notifier_.SetEnabled(config->sendGrowlNotifications.GetValue());
    // Comes last because it gives config away. If reading the configuration failed, the catch
    // below leaves the earlier settings in force.
    if (mainWindow_ != nullptr) mainWindow_->UpdateForConfig(std::move(config));
  } catch (OVException&) {
  }
}

void OrvaneMonitorApp::debugPrint(const char* text) { AppendDebugText(text); }

void OrvaneMonitorApp::exception(int type, const OVException* exception, const char* description) {
  // false marks the entry as the service's own; StartupApp passes true for the monitor's message.
  ListException(type, exception, description, false);
}

void OrvaneMonitorApp::clearException(int id) { ListClear(id, false); }

void OrvaneMonitorApp::ListException(int type, const OVException* exception, const char* description,
                                     bool fromMonitor) {
  AppendDebugText(OVException::GetReportText(type, exception, description));
  // Copied because the caller's exception and text may be gone by the time the queued lambda runs.
  const OVException error = exception != nullptr ? *exception : OVException();
  const std::string text = description != nullptr ? description : "";
  // The monitor's own threads report here too: the list is the GUI's.
  CallAfter([this, type, error, text, fromMonitor] {
    if (mainWindow_ != nullptr) mainWindow_->AddException(type, error, text, fromMonitor);
  });
}

void OrvaneMonitorApp::ListClear(int id, bool fromMonitor) {
  // Queued like the entries of ListException, so a clear sent after its error also runs after it
  // and finds the entry in the list.
  CallAfter([this, id, fromMonitor] {
    if (mainWindow_ != nullptr) mainWindow_->ClearException(id, fromMonitor);
  });
}

void OrvaneMonitorApp::mapDrive(const char*, int, const char* localPath, bool) {
  // The service mounts its disks itself: the monitor only learns where.
  if (localPath == nullptr || localPath[0] == 0) return;
  // A disk announced twice keeps one entry, and unmapDrive removes it by the same path.
  for (const std::string& path : mountPaths_) {
    if (path == localPath) return;
  }
  mountPaths_.emplace_back(localPath);
}

void OrvaneMonitorApp::unmapDrive(const char* path) {
  if (path == nullptr) return;
  std::erase(mountPaths_, std::string(path));
}

// The file manager redraws the path's emblem (the file-manager extension
// listens for the relay's signal).
void OrvaneMonitorApp::fileSync(const char* path, int, int) { SyncBadgeRelay::ForMonitor().PathChanged(path); }

void OrvaneMonitorApp::refreshSyncFolderIcon(const char* path) { SyncBadgeRelay::ForMonitor().PathChanged(path); }

// Collects the sync folders of all disks from the active configuration. On an error it returns
// what it has so far, possibly nothing, and callers are not told; moveToTrashOrDelete uses the
// list as the limit of what it may remove.
std::vector<std::string> OrvaneMonitorApp::SyncFolders() {
  std::vector<std::string> folders;
  OVManagerProxy* proxy = session_ ? session_->proxy() : nullptr;
  if (proxy == nullptr) return folders;
  try {
    std::unique_ptr<GlobalConfig> config = proxy->GetActiveConfiguration();
    if (!config) return folders;
    for (BucketConfig* bucket = config->buckets.GetFirst(); bucket != nullptr;
         bucket = config->buckets.GetNext(bucket)) {
      for (BackupDirectoryConfig* folder = bucket->syncConfig.GetFirst(); folder != nullptr;
           folder = bucket->syncConfig.GetNext(folder)) {
        folders.emplace_back(static_cast<const char*>(folder->directoryName.GetValue()));
      }
    }
  } catch (OVException&) {
  }
  return folders;
}

void OrvaneMonitorApp::moveToTrashOrDelete(const char* path) {
  if (path == nullptr) return;
  // The service asks for a deletion by path: only what lies inside a sync
  // folder is the sync engine's to delete.
  const std::string resolved = ResolveInsideSyncFolder(path, SyncFolders());
  if (resolved.empty()) {
    AppendDebugText(CStr::FromFormat("Sync: Refused to delete \"%s\": it is not inside a sync folder.\n", path));
    return;
  }
  // The trash comes first, so that the user can get the file back. Only when that fails is the
  // path deleted for good below.
  if (port::MoveToTrash(resolved.c_str()) == 0) return;
  struct stat info;
  bool deleted = false;
  // lstat looks at a symbolic link itself and not at its target, so a link to a directory is
  // unlinked and the directory's contents stay.
  if (::lstat(resolved.c_str(), &info) == 0) {
    deleted = (S_ISDIR(info.st_mode) ? DeleteDirectoryTree(resolved.c_str()) : UnlinkUTF8(resolved.c_str())) == 0;
  }
  if (!deleted && g_debugLevel >= 3) {
    DebugPrint("Sync: Could not delete file \"%s\". It may be open in another program.", path);
  }
}

void OrvaneMonitorApp::showConfiguration(int sc) {
  if (mainWindow_ == nullptr) return;
  // Only the request with 0 is served; another value raises an error before any window is shown.
  if (sc != 0) OV_THROW(xNotImplemented, "OrvaneMonitorApp::OnShowConfiguration");
  // The service asks for the sharing settings (a share it refused).
  ShowMainWindow();
  mainWindow_->ShowConfiguration(kFileSharingPanel, 0, 0);
}

// Adds the text, stamped with the local time, to what the next Think writes into the debug window;
// it may be called from any thread. No line end is added, so the text has to bring its own.
void OrvaneMonitorApp::AppendDebugText(const char* text) {
  if (text == nullptr) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = static_cast<const char*>(FormatLocalTime(local.tm_hour, local.tm_min, local.tm_sec, true));
  line += ": ";
  for (const char* p = text; *p != 0; ++p) {
    // Drops the carriage return of a Windows line end and keeps a lone one: "a\r\nb\rc" becomes
    // "a\nb\rc". Looking at p[1] stays within the string, because the terminating zero follows the
    // last character.
    if (p[0] == '\r' && p[1] == '\n') continue;
    line += *p;
  }
  // Taken only after the line is complete, so lines from different threads do not mix and the lock
  // is held briefly.
  std::lock_guard<std::mutex> hold(debugTextLock_);
  pendingDebugText_ += line;
}

void OrvaneMonitorApp::ShowDebugDialog() {
  if (debugWindow_ == nullptr) return;
  debugWindow_->clearButton->Show();
  // With the service's debug mode on, verbose logging is forced: the box
  // would only mislead. A configuration that cannot be read hides it too.
  bool debugMode = true;
  try {
    OVManagerProxy* proxy = session_ ? session_->proxy() : nullptr;
    std::unique_ptr<GlobalConfig> config = proxy != nullptr ? proxy->GetActiveConfiguration() : nullptr;
    if (config) debugMode = config->enableDebugMode.GetValue();
  } catch (OVException&) {
  }
  debugWindow_->verboseCheckBox->Show(!debugMode);
  // Showing or hiding the box changes the space the controls need, so they are arranged anew
  // before the window appears.
  debugWindow_->Layout();
  debugWindow_->Show();
  debugWindow_->Raise();
}

// Sets the monitor's own level first and then asks the service, directly over the transport and
// without a held session. If that call fails the monitor still keeps the new level, which also
// decides whether the failure is reported.
void OrvaneMonitorApp::SetDebugLevel(int level) {
  g_debugLevel.store(level);
  try {
    TXRMethodCall call("SetDebugLevel");
    call.AddParamInt("level", level);
    call.EndParams();
    TXRMethodResponse response;
    GetTransport()->Perform(&call, &response, 60);
  } catch (OVException& e) {
    if (g_debugLevel >= 3) ReportError(1, &e, "Error while setting debug level");
  }
}

// Returns the exit code of the process. Without an X11 or Wayland display it says so and returns 2
// before the toolkit is entered; a variable that is set but empty counts as not set.
int RunDesktopMonitor(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || display[0] == 0) && (wayland == nullptr || wayland[0] == 0)) {
    std::fprintf(stderr,
                 "OrvaneMonitor: the desktop monitor needs a display (DISPLAY or WAYLAND_DISPLAY is not set); "
                 "run the service with --service.\n");
    return 2;
  }
  g_exitCode = 0;
  const int result = wxEntry(argc, argv);
  // wxEntry returns a nonzero value when OnInit returned false, whatever the reason. g_exitCode
  // supplies the reason: 2 after a command line that could not be used, 0 after handing over to a
  // running monitor.
  return result == 0 ? 0 : g_exitCode;
}
