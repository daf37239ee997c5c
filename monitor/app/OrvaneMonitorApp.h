// The desktop monitor's application object: start-up and shut-down, the
// settings store, the single-instance check, the tray, the one-second think
// pass, the session with the service (MonitorSession) and the sink of the
// manager's events.
//
// One object per process, made by the toolkit's application factory.
// Thread rule: everything runs on the GUI thread except the session's
// connection thread, which reaches the application only by posted events,
// and AppendDebugText, which takes its own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/timer.h>

#include "foundation/errors/DebugHooks.h"
#include "manager/OrvaneManagerEvents.h"
#include "monitor/app/MonitorNotifier.h"
#include "monitor/app/MonitorSession.h"
#include "monitor/app/ServiceStartup.h"
#include "monitor/app/StartupRecovery.h"
#include "monitor/app/TrayState.h"
#include "monitor/app/UpdateCheckSchedule.h"
#include "config/GenericConfiguration.h"

class ConfigProxyServer;
class GlobalConfig;
class OVGatewayConnection;
class OVMGatewayConnector;
class MonitorTray;
class OVMDebugDialog;
class OVMFrame;
class OVMSingleInstance;
class OVManagerProxy;
class wxDialog;
class OVMUpdater;
struct OVManagerMonitorData;

// The application's own events, posted to it and handled on the GUI thread.
wxDECLARE_EVENT(EVT_OVM_THINK, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_SHUTDOWN, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_UPDATER_MESSAGE, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_SERVICE_CONNECTED, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_CONNECT_EXCEPTION, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_SHOW_GATEWAY_CONNECTOR, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_REMOTE_SERVICE_SELECTED, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_START_APP, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_SERVICE_EVENTS, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_CONNECTION_LOST, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_CLIENT_REPLACED, wxCommandEvent);

// The monitor's settings file.
inline constexpr const char kMonitorSettingsFileName[] = "orvanemonitor-settings.xml";

class OrvaneMonitorApp : public wxApp,
                         public OrvaneManagerEvents,
                         public MonitorSessionUI,
                         private IDebugEventReceiver {
 public:
  OrvaneMonitorApp();
  ~OrvaneMonitorApp() override;

  bool OnInit() override;
  int OnExit() override;
  void HandleEvent(wxEvtHandler* handler, wxEventFunction func, wxEvent& event) const override;

  virtual void SetTrayIconState(int state);

  void ShowMainWindow();
  void ShowConfiguration();
  // The first-time set-up (also from the configure command's choices).
  bool RunFirstTimeSetupWizard();
  void RequestExit(bool force);
  void ShutdownApp(bool exit) override;
  // Stops the drives the start steps started (security level bit 0).
  void StopDrivesStartedHere();
  // Logoff, the session's end, or a stop signal: settings saved, exit 0.
  void OnEndSession();
  void AppendDebugText(const char* text);
  void ShowDebugDialog();
  void SetDebugLevel(int level);
  // "Start Service": starts the user's own service unit in the background;
  // a failure is shown when it is known.
  void StartService();
  // The dialogs the start-up recovery opens (the monitor's own unless
  // replaced).
  void SetStartupDialogs(std::unique_ptr<StartupDialogs> dialogs) { startupDialogs_ = std::move(dialogs); }
  // The update check the user asks for from the Help menu (never in
  // standalone mode).
  void CheckForUpdatesNow();
  OVMUpdater* updater() { return updater_.get(); }

  // The settings file's path: beside the program in portable mode, else in
  // $XDG_CONFIG_HOME/orvane.
  static std::string SettingsPath();

  // The proxy record of the monitor's own requests (the gateway login).
  ConfigProxyServer& proxySettings() { return *proxySettings_; }
  // The chosen remote service's name, for the windows that name the
  // computer they show.
  void SetRemoteServiceName(const char* name) { remoteServiceName_ = name != nullptr ? name : ""; }
  const std::string& GetRemoteServiceName() const { return remoteServiceName_; }
  // The relay-gateway connection of the gateway modes, null while the
  // monitor talks to the service on its own computer. Owned by the
  // application; GUI thread.
  OVGatewayConnection* GetGatewayConnection() { return gatewayConnection_.get(); }
  // Whether a relay gateway is configured (known a moment after start).
  bool IsGatewayAvailable() const { return gatewayAvailable_; }

  MonitorSession& session() { return *session_; }
  MonitorNotifier& notifier() { return notifier_; }
  GenericConfiguration& settings() { return settings_; }
  OVMFrame* mainWindow() { return mainWindow_; }
  // The mount paths of this monitor's disks, as the service reported them.
  const std::vector<std::string>& mountPaths() const { return mountPaths_; }

  // OrvaneManagerEvents.
  void backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucketID, int backupJobID,
                      int32 notifyParameter) override;
  void configurationChanged() override;
  void debugPrint(const char* text) override;
  void exception(int type, const OVException* exception, const char* description) override;
  void clearException(int id) override;
  void mapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) override;
  void unmapDrive(const char* path) override;
  void fileSync(const char* path, int fse, int fso) override;
  void refreshSyncFolderIcon(const char* path) override;
  void moveToTrashOrDelete(const char* path) override;
  void showConfiguration(int sc) override;

 private:
  // IDebugEventReceiver: the reports of the monitor's own threads. Any
  // thread; only the locked debug text is touched.
  void OnDebugPrint(const char* text) override { debugPrint(text); }
  void OnException(int severity, const OVException* error, const char* text) override {
    ListException(severity, error, text, true);
  }
  void OnClearException(unsigned int activityId) override { ListClear(static_cast<int>(activityId), true); }
  // The service's reports and the monitor's own share the list; their
  // activity ids are numbered apart and kept apart.
  void ListException(int type, const OVException* exception, const char* description, bool fromMonitor);
  void ListClear(int id, bool fromMonitor);

  // MonitorSessionUI.
  void Post(SessionEvent ev) override;
  void ShowFatalConnectionError(const OVException& error, const char* text) override;
  int PromptForPassword(CStr& password) override;
  bool ClearConfig() override;
  bool EnsureServiceConfigured() override;
  void ShowConfigurationError() override;
  void CreateMainWindow() override;
  bool StartupApp() override;
  bool PollForEvents(OVManagerProxy& proxy) override;

  bool ConfigureService(bool import, bool noWizard, const char* settingsPath, bool& exitRequested);
  std::unique_ptr<GlobalConfig> CreateGlobalConfig();
  void StartupNetworkDrives(const GlobalConfig& config);
  void StartRequestedBackups(OVManagerProxy& proxy);
  // 1 retries the start, 2 resets the configuration and runs the first-time
  // setup, 0 gives up.
  int HandleStartupException(const OVException& error);
  int RunStartupDialog(wxDialog* dialog);
  // The advice of the connecting row while no service runs.
  void ServiceWatchThink();

  // Gateway mode 1: opens the gateway login once, with a connection.
  void EnsureGatewayConnector();
  void OnShowGatewayConnector();
  void OnRemoteServiceSelected();
  void OnConnectionLost();
  // Learns off the GUI thread whether a gateway is configured.
  void StartGatewayCheck();

  void CreateTrayIcon();
  void OnTimer(wxTimerEvent& event);
  void OnThink(wxCommandEvent& event);
  void Think();
  // The main window's think pass; its errors are reported here.
  void ThinkMainWindow(bool afterFastPoll = false);
  void CloseMainWindow();
  void UpdateCheckThink();
  bool IsUpdateCheckAllowed() const;
  void OnUpdaterMessage(wxCommandEvent& event);
  std::string ProxyURL();
  void ReleaseResources();
  // The paths a local deletion may go to the trash from: the configured
  // sync folders.
  std::vector<std::string> SyncFolders();

  GenericConfiguration settings_;
  MonitorNotifier notifier_;
  // The main window's status record as the connection thread polls into it.
  std::mutex pollDataLock_;
  std::shared_ptr<OVManagerMonitorData> pollData_;
  int64 lastLoggerModifiedTime_ = 0;  // connection thread only
  std::unique_ptr<OVMSingleInstance> singleInstance_;
  std::unique_ptr<MonitorSession> session_;
  std::unique_ptr<MonitorTray> tray_;
  TrayStateTracker trayState_;
  UpdateCheckSchedule updateSchedule_;
  std::unique_ptr<OVMUpdater> updater_;
  std::unique_ptr<ConfigProxyServer> proxySettings_;
  OVMFrame* mainWindow_ = nullptr;
  OVMDebugDialog* debugWindow_ = nullptr;
  wxTimer timer_;
  bool thinkRunning_ = false;
  bool closeMainWindowPending_ = false;
  bool released_ = false;
  int thinkCount_ = 0;
  int retriedErrorCount_ = 0;
  int exitDelayMinutes_ = 0;
  bool startAllBackups_ = false;
  std::vector<std::string> backupsToStart_;
  std::unique_ptr<StartupDialogs> startupDialogs_;
  ServiceStartWatch serviceWatch_;
  std::thread serviceStarter_;
  std::atomic<bool> serviceStarting_{false};
  std::vector<std::string> mountPaths_;
  std::mutex debugTextLock_;
  std::string pendingDebugText_;
  std::string iconFolder_;

  std::unique_ptr<OVGatewayConnection> gatewayConnection_;
  OVMGatewayConnector* gatewayConnector_ = nullptr;
  bool connectorShown_ = false;
  std::string remoteServiceName_;
  bool gatewayAvailable_ = false;
  // The gateway check's thread, and whether the application still takes its
  // answer (the thread may outlive a quick exit: it is then let go).
  std::thread gatewayCheck_;
  struct GatewayCheckState {
    std::mutex lock;
    bool appAlive = true;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<GatewayCheckState> gatewayCheckState_ = std::make_shared<GatewayCheckState>();
};

OrvaneMonitorApp* GetMonitorApp();

// The first-time setup wizard, which builds on the monitor and is handed to
// it by the program: runs the wizard modally over parent against manager
// and answers wxID_OK or another answer; on wxID_OK restoreBucketID is the
// disk whose restore the user asked for (0: none). Throws OVException.
using FirstTimeSetupRunner = std::function<int(wxWindow* parent, OVManagerProxy& manager, int& restoreBucketID)>;
void RegisterFirstTimeSetupWizard(FirstTimeSetupRunner runner);

// The entry the program registers with the process entry.
int RunDesktopMonitor(int argc, char** argv);
