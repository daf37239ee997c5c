// The monitor's main window, "Orvane Activity Monitor": the status rows of
// the service connection, the last and next backup, one activity panel per
// running operation, the pending drive activity of each online disk, the
// error list, the toolbar and one menu per online disk. The application
// makes one, hides it instead of closing it and calls Think every second.
//
// Ownership: the window owns its configuration copy, its menu associations
// and popups; it shares its status record with the session's poll (the
// record's own lock guards every read and write).
// Thread rule: GUI thread only, except the status record.
// Failures: Think lets OVException out (the application's think pass
// reports it); command handlers report their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include "foundation/TamberTypes.h"
#include "monitor/app/StatusTexts.h"

class BackupThreadSearchData;
class BucketConfig;
class DeletedFileList;
class FrameCommandHost;
class MonitorCommands;
struct MenuPlanItem;
class GenericConfiguration;
class GlobalConfig;
class OperationReport;
class OVException;
class OVManagerProxy;
class OVMActiveOperationPanel;
class OVMErrorBox;
class OVMPendingOperationPanel;
class ReluctantBoxSizer;
class wxBoxSizer;
class wxDialog;
class wxSizerItem;
class wxGauge;
class wxHyperlinkEvent;
class wxMenu;
class wxNotebook;
class wxPanel;
class wxStaticText;
class wxToolBar;
class wxToolBarToolBase;
struct OVManagerMonitorData;
struct ServiceAdvice;
class wxButton;

wxDECLARE_EVENT(EVT_OVM_REBUILD_TOOLBAR, wxCommandEvent);
// A backup search of the preview or the legacy cleanup has finished: its
// result (SearchCompletion) rides as the event's client object.
wxDECLARE_EVENT(EVT_OVM_PREVIEW_SEARCH_COMPLETE, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_CLEANUP_SEARCH_COMPLETE, wxCommandEvent);

class OVMFrame : public wxFrame {
 public:
  static constexpr int kId = 10048;
  // Ids of the fixed items.
  enum : int {
    kMenuViewDriveLog = 10041,
    kMenuViewBackupHistory = 10043,
    kMenuConfigure = 5022,
    kMenuManual = 10075,
    kMenuActivityReport = 10009,
    kMenuCheckConsistency = 10050,
    kMenuViewDebugLog = 10005,
    kMenuCheckForUpdates = 10138,
    kMenuAbout = 5014,
    kMenuRemoteService = 10113,
    kOfflineLink = 10051,
    kCheckNow = 10132,
    kReconnect = 10135,
    kToolbar = 10109,
    kToolStart = 10110,
    kToolPause = 10111,
    kToolRestore = 10112,
    kToolConfigure = 10114,
    kToolSync = 10115,
  };

  // One dynamic command: the item's id, its online disk and job (0 none).
  struct MenuAssoc {
    int id;
    int bucketID;
    int backupJobID;
  };

  OVMFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
           long style, const wxString& name, GenericConfiguration* settings);
  ~OVMFrame() override;

  // The record the session's poll fills; shared with the connection thread.
  std::shared_ptr<OVManagerMonitorData> monitorData() const { return monitorData_; }

  // Replaces the configuration (null: fetched from the service) and rebuilds
  // what depends on it. Never leaves the window frozen.
  void UpdateForConfig(std::unique_ptr<GlobalConfig> config);
  void RebuildToolbar();
  int RunModalDialog(wxDialog* dialog);
  // Ends the dialog RunModalDialog shows with Cancel; its title, or empty
  // when none was open.
  wxString CancelActiveModalDialog();
  void EnableToolbarTools(bool enable);
  void EnableServiceMenuItems(bool enable);
  void EnableOnlineMenus(bool enable);
  // Forgets the record's reports and removes every activity panel (another
  // client took over, or the connection was lost).
  void ResetMonitorData();
  void ClearErrorPending() { errorPending_ = false; }
  // A relay gateway is configured: "&Help" offers "Connect to Remote
  // Service...", which leaves the current service for the gateway login.
  void SetGatewayAvailable(bool available);
  void OnMenuRemoteService(wxCommandEvent& event);

  // One second's update (status rows, activity, tray, notifications, texts).
  // afterFastPoll: an extra pass right after a fast poll, which leaves the
  // idle time and the polling rate to the second's own passes.
  void Think(bool afterFastPoll = false);
  bool UpdateActivity();
  // Raises the backups' desktop notices for what runs now.
  void NotifyBackups();
  // Whether the next activity refresh adds or removes a row.
  bool ActivityRowsWillChange();
  // An error or warning for the list; may raise one desktop notification.
  // fromMonitor: the monitor's own report, keyed apart from the service's.
  void AddException(int severity, const OVException& error, const std::string& text, bool fromMonitor = false);
  void ClearException(int id, bool fromMonitor = false);
  bool PrepareToExit(bool force);
  void SaveStateAndRelease();
  void UpdateBackupInfoText();

  // What the connecting row adds while no service runs (see ServiceStartup.h).
  void ShowServiceAdvice(const ServiceAdvice& advice);

  void SetExitDelaySeconds(int seconds) { exitDelaySeconds_ = seconds; }
  void SetPendingRestoreBucketID(int id) { pendingRestoreBucketID_ = id; }

  OVMErrorBox* errorBox() const { return errorBox_; }
  bool backupRunning() const { return backupRunning_; }

  // The configure dialog (behind the settings password) opened on an item
  // kind, disk and job; nothing while it is open.
  void ShowConfiguration(int itemKind, int bucketID, int backupJobID);
  // The restore of one disk; the first steps' errors go to the caller.
  void ShowRestoreDialog(int bucketID);
  // The drives' system prerequisites, on the first configuration.
  void CheckDriveMappingSettings(GlobalConfig& config);
  // Hands config to the configure dialog while it is open.
  void ForwardConfiguration(const GlobalConfig& config);
  // A backup search started with one of the two search events has
  // finished: the event is posted to the window with the lists. Takes both.
  void backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucketID, int backupJobID,
                      int notifyParameter);

 private:
  friend class FrameCommandHost;
  MonitorCommands& Commands();
  void OnMenuOnlineManual(wxCommandEvent& event);
  void OnMenuActivityReport(wxCommandEvent& event);
  void OnMenuCheckConsistency(wxCommandEvent& event);
  void OnMenuAbout(wxCommandEvent& event);
  void OnToolbarRestore(wxCommandEvent& event);
  void OnOfflineClick(wxHyperlinkEvent& event);
  void OnMenuBackupPreview(wxCommandEvent& event);
  void OnMenuConfigureBackup(wxCommandEvent& event);
  void OnMenuRestore(wxCommandEvent& event);
  void OnMenuBackupCleanup(wxCommandEvent& event);
  void OnMenuBackupGC(wxCommandEvent& event);
  void OnMenuBackupOptimization(wxCommandEvent& event);
  void OnMenuOpenWebInterface(wxCommandEvent& event);
  void OnMenuOpenNetworkDrive(wxCommandEvent& event);
  void OnMenuRemapNetworkDrive(wxCommandEvent& event);
  void OnMenuExpireCache(wxCommandEvent& event);
  void OnMenuDeleteDirCache(wxCommandEvent& event);
  void OnMenuDeleteFileCache(wxCommandEvent& event);
  void OnPreviewSearchComplete(wxCommandEvent& event);
  void OnCleanupSearchComplete(wxCommandEvent& event);
  void CreateControls();
  void KeepToolbarWhole();
  OVManagerProxy& GetManager();
  void OnClose(wxCloseEvent& event);
  void OnReconnect(wxCommandEvent& event);
  void OnCheckNow(wxCommandEvent& event);
  void OnRebuildToolbar(wxCommandEvent& event);
  // Closes the menu bar's open menu.
  void CloseMenuBarMenus();
  // Whether the tool id is on the toolbar and enabled.
  bool ToolAvailable(int id) const;
  void OnToolbarStart(wxCommandEvent& event);
  void OnToolbarPause(wxCommandEvent& event);
  void OnToolbarSyncPause(wxCommandEvent& event);
  void OnToolbarConfigure(wxCommandEvent& event);
  void OnMenuConfigure(wxCommandEvent& event);
  void OnMenuViewDebugLog(wxCommandEvent& event);
  void OnMenuViewLogs(wxCommandEvent& event);
  void OnMenuCheckForUpdates(wxCommandEvent& event);
  void OnStartBackup(wxCommandEvent& event);
  void OnCancelBackup(wxCommandEvent& event);
  void OnCancelOperation(wxCommandEvent& event);
  void OnCancelAll(wxCommandEvent& event);
  void StopAllRunningBackups();

  // Per-disk interface.
  void RebuildBucketUI();
  void DestroyBucketUI();
  void CreateBucketUI();
  void CreateBucketMenu(BucketConfig& bucket, const std::string& name, bool several, int platform);
  wxMenu* BuildMenuFromPlan(const std::vector<MenuPlanItem>& plan, int bucketID);
  void InitPendingActivity();
  int ConnectCommand(void (OVMFrame::*handler)(wxCommandEvent&), wxEventType type, int id, int bucketID,
                     int backupJobID);
  int NewCommandId();
  const MenuAssoc* FindAssoc(int id) const;
  void EnableMenuItems(std::initializer_list<int> ids, bool enable);

  OVMActiveOperationPanel* AddActivePanel(const wxString& title, bool relayout, int bucketID, int operationID,
                                          bool isBackupPanel, int opType);
  void UpdateActiveOperations(OperationReport& report, int bucketID, std::vector<OVMActiveOperationPanel*>& left,
                              bool& anyActive, bool& added);
  void UpdatePendingList();
  void Notify(const char* text, const char* name);
  void SetStatusRows(bool connecting, bool connected, bool replaced, bool stalled);

  GenericConfiguration* settings_;
  std::shared_ptr<OVManagerMonitorData> monitorData_;
  wxToolBar* toolBar_ = nullptr;
  wxToolBarToolBase* configureTool_ = nullptr;
  OVMErrorBox* errorBox_ = nullptr;
  wxDialog* activeModalDialog_ = nullptr;
  wxPanel* errorsPanel_ = nullptr;
  bool exiting_ = false;
  bool backgroundActive_ = false;
  bool onlineShown_ = true;
  bool errorPending_ = false;
  bool backupRunning_ = false;
  int runningBackupType_ = 18;
  // The backups' desktop notices, one per event, also while the window is
  // hidden.
  BackupNotices backupNotices_;
  int exitDelaySeconds_ = 0;
  int64 idleSince_ = 0;
  bool lastUseFileSystemDriver_ = false;
  std::string lastBackupSuffix_;
  wxPanel* mainPanel_ = nullptr;
  wxPanel* pendingActivityPanel_ = nullptr;
  wxBoxSizer* offlineSizer_ = nullptr;
  wxBoxSizer* connectingSizer_ = nullptr;
  wxBoxSizer* serviceAdviceSizer_ = nullptr;
  wxStaticText* serviceAdviceHeading_ = nullptr;
  wxStaticText* serviceAdviceDetail_ = nullptr;
  wxButton* startServiceButton_ = nullptr;
  wxBoxSizer* clientReplacedSizer_ = nullptr;
  wxBoxSizer* notReceivingSizer_ = nullptr;
  wxGauge* waitGauge_ = nullptr;
  wxBoxSizer* mainSizer_ = nullptr;
  ReluctantBoxSizer* activitySizer_ = nullptr;
  wxBoxSizer* frameSizer_ = nullptr;
  wxBoxSizer* backupInfoSizer_ = nullptr;
  std::unique_ptr<wxMenu> startBackupPopup_;
  std::unique_ptr<wxMenu> startRestorePopup_;
  wxStaticText* lastBackupText_ = nullptr;
  wxStaticText* nextBackupText_ = nullptr;
  wxBoxSizer* pendingActivitySizer_ = nullptr;
  wxSizerItem* pendingActivityItem_ = nullptr;
  std::vector<wxMenu*> bucketMenus_;
  std::unique_ptr<GlobalConfig> configuration_;
  std::map<int, MenuAssoc> menuAssocs_;
  // Each disk's "Cancel Active Backup": (item id, disk), enabled only while
  // a backup of the disk runs.
  std::vector<std::pair<int, int>> cancelBackupItems_;
  std::map<int, OVMPendingOperationPanel*> pendingPanels_;
  wxNotebook* pendingNotebook_ = nullptr;
  int pendingRestoreBucketID_ = 0;
  // The commands with their host and dialogs, made on first use.
  struct CommandParts;
  struct CommandPartsDeleter {
    void operator()(CommandParts* parts) const;
  };
  std::unique_ptr<CommandParts, CommandPartsDeleter> commandParts_;
  // Hides the window once Escape is released.
  wxTimer escapeTimer_;
  // Menus of the menu bar open now, and whether the Escape being released
  // closed one of them (it then leaves the window as it is).
  int openMenus_ = 0;
  bool escapeClosedMenu_ = false;
};
