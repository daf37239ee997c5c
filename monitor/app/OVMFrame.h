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

#include "foundation/TamberTypes.h"

class BucketConfig;
struct MenuPlanItem;
class GenericConfiguration;
class GlobalConfig;
class OperationReport;
class OVException;
class OVManagerProxy;
class OVMActiveOperationPanel;
class OVMErrorBox;
class OVMPendingOperationPanel;
class wxBoxSizer;
class wxDialog;
class wxSizerItem;
class wxGauge;
class wxMenu;
class wxNotebook;
class wxPanel;
class wxStaticText;
class wxToolBar;
class wxToolBarToolBase;
struct OVManagerMonitorData;

wxDECLARE_EVENT(EVT_OVM_REBUILD_TOOLBAR, wxCommandEvent);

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

  // One second's update (status rows, activity, tray, notifications, texts).
  void Think();
  bool UpdateActivity();
  // An error or warning for the list; may raise one desktop notification.
  void AddException(int severity, const OVException& error, const std::string& text);
  void ClearException(int id);
  bool PrepareToExit(bool force);
  void SaveStateAndRelease();
  void UpdateBackupInfoText();

  void SetExitDelaySeconds(int seconds) { exitDelaySeconds_ = seconds; }
  void SetPendingRestoreBucketID(int id) { pendingRestoreBucketID_ = id; }

  OVMErrorBox* errorBox() const { return errorBox_; }
  bool backupRunning() const { return backupRunning_; }

 private:
  void CreateControls();
  OVManagerProxy& GetManager();
  void OnClose(wxCloseEvent& event);
  void OnReconnect(wxCommandEvent& event);
  void OnCheckNow(wxCommandEvent& event);
  void OnRebuildToolbar(wxCommandEvent& event);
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
  void ReportCommandError(OVException& error, const char* where, const char* text);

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
  int exitDelaySeconds_ = 0;
  int64 idleSince_ = 0;
  bool lastUseFileSystemDriver_ = false;
  std::string lastBackupSuffix_;
  wxPanel* mainPanel_ = nullptr;
  wxPanel* pendingActivityPanel_ = nullptr;
  wxBoxSizer* offlineSizer_ = nullptr;
  wxBoxSizer* connectingSizer_ = nullptr;
  wxBoxSizer* clientReplacedSizer_ = nullptr;
  wxBoxSizer* notReceivingSizer_ = nullptr;
  wxGauge* waitGauge_ = nullptr;
  wxBoxSizer* mainSizer_ = nullptr;
  wxBoxSizer* activitySizer_ = nullptr;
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
  std::map<int, OVMPendingOperationPanel*> pendingPanels_;
  wxNotebook* pendingNotebook_ = nullptr;
  int pendingRestoreBucketID_ = 0;
};
