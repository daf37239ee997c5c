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

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/timer.h>

#include "foundation/errors/DebugHooks.h"
#include "manager/OrvaneManagerEvents.h"
#include "monitor/app/MonitorNotifier.h"
#include "monitor/app/MonitorSession.h"
#include "monitor/app/TrayState.h"
#include "monitor/app/UpdateCheckSchedule.h"
#include "config/GenericConfiguration.h"

class ConfigProxyServer;
class GlobalConfig;
class MonitorTray;
class OVMDebugDialog;
class OVMFrame;
class OVMSingleInstance;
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
  void RequestExit(bool force);
  void ShutdownApp(bool exit) override;
  // Logoff, the session's end, or a stop signal: settings saved, exit 0.
  void OnEndSession();
  void AppendDebugText(const char* text);
  void ShowDebugDialog();
  void SetDebugLevel(int level);
  // The update check the user asks for from the Help menu (never in
  // standalone mode).
  void CheckForUpdatesNow();
  OVMUpdater* updater() { return updater_.get(); }

  // The settings file's path: beside the program in portable mode, else in
  // $XDG_CONFIG_HOME/orvane.
  static std::string SettingsPath();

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
    exception(severity, error, text);
  }
  void OnClearException(unsigned int activityId) override { clearException(static_cast<int>(activityId)); }

  // MonitorSessionUI.
  void Post(SessionEvent ev) override;
  void ShowFatalConnectionError(const OVException& error, const char* text) override;
  int PromptForPassword(CStr& password) override;
  void ClearConfig() override;
  bool EnsureServiceConfigured() override;
  void ShowConfigurationError() override;
  void CreateMainWindow() override;
  bool StartupApp() override;
  bool PollForEvents(OVManagerProxy& proxy) override;

  bool ConfigureService(const char* settingsPath, bool& exitRequested);
  std::unique_ptr<GlobalConfig> CreateGlobalConfig();
  bool RunFirstTimeSetupWizard();
  void StartupNetworkDrives(const GlobalConfig& config);
  void StartRequestedBackups(OVManagerProxy& proxy);
  // 1 retries the start, 0 gives up.
  int HandleStartupException(const OVException& error);

  void CreateTrayIcon();
  void OnTimer(wxTimerEvent& event);
  void OnThink(wxCommandEvent& event);
  void Think();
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
  std::vector<std::string> mountPaths_;
  std::mutex debugTextLock_;
  std::string pendingDebugText_;
  std::string iconFolder_;
};

OrvaneMonitorApp* GetMonitorApp();

// The entry the program registers with the process entry.
int RunDesktopMonitor(int argc, char** argv);
