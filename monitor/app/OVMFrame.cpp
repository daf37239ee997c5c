/*
 * Runs the monitor's main window: it builds the fixed controls once, and rebuilds the per-disk
 * menus, popups and pending panels whenever UpdateForConfig takes a configuration. Think is the
 * regular pass; it reads the session and monitorData_, sets the status rows and tray state, and
 * lets UpdateActivity match the operation rows to the reports. monitorData_ has its own lock, held
 * while its reports are read. Menu commands find their disk and job through menuAssocs_, by
 * command id. Calls to the service go through GetManager, which throws while there is no
 * connection.
 */
#include "monitor/app/OVMFrame.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <wx/accel.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/app/BucketMenuPlan.h"
#include "monitor/app/OVMActiveOperationPanel.h"
#include "monitor/app/OVMErrorBox.h"
#include "monitor/app/OVMLogViewer.h"
#include "monitor/app/OVMPendingOperationPanel.h"
#include "monitor/app/OnlineDiskList.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/app/ReluctantBoxSizer.h"
#include "monitor/app/ServiceStartup.h"
#include "monitor/app/StatusTexts.h"
#include "monitor/app/WindowIcons.h"
#include "monitor/app/WindowState.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "service/proxy/OVManagerMonitorData.h"
#include "service/proxy/OVManagerProxy.h"

wxDEFINE_EVENT(EVT_OVM_REBUILD_TOOLBAR, wxCommandEvent);

namespace {

// Dynamic command ids over the life of the process: never reused, so a
// command of a menu that is gone finds nothing.
int g_lastCommandId = 10178;
// Outside the class because RunModalDialog must read it after its dialog closes, when the window
// itself, and with it every member, may be gone.
std::atomic<bool> g_mainWindowDestroyed{false};

// Decides whether a row is made as a backup row and goes to the top. Wider than the test for a
// running backup elsewhere, which takes only 17, 18 and 28.
bool IsBackupOperationType(int opType) {
  return opType == 17 || opType == 18 || opType == 19 || opType == 20 || opType == 28;
}

wxString FrameText(const char* text) { return wxString::FromUTF8(text != nullptr ? text : ""); }
wxString FrameText(const CStr& text) { return wxString::FromUTF8(static_cast<const char*>(text)); }

}  // namespace

// The settings are borrowed and may be null; window state is then neither loaded nor saved.
OVMFrame::OVMFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                   const wxSize& size, long style, const wxString& name, GenericConfiguration* settings)
    : wxFrame(parent, id, title, position, size, style, name),
      settings_(settings),
      monitorData_(std::make_shared<OVManagerMonitorData>()) {
  // Cleared for a window made after an earlier one was destroyed, whose flag would otherwise end
  // the process at the first dialog.
  g_mainWindowDestroyed.store(false);
  CreateControls();
  Bind(wxEVT_CLOSE_WINDOW, &OVMFrame::OnClose, this);
  // The toolbar is rebuilt from a queued event, because the wish for it arises inside a frozen
  // configuration update or in the middle of an activity pass.
  Bind(EVT_OVM_REBUILD_TOOLBAR, &OVMFrame::OnRebuildToolbar, this, kId);
  Bind(wxEVT_BUTTON, &OVMFrame::OnReconnect, this, kReconnect);
  Bind(wxEVT_BUTTON, &OVMFrame::OnCheckNow, this, kCheckNow);
  Bind(wxEVT_BUTTON, &OVMFrame::OnCancelOperation, this, OVMActiveOperationPanel::kCancelId);
  Bind(wxEVT_TOOL, &OVMFrame::OnToolbarStart, this, kToolStart);
  Bind(wxEVT_TOOL, &OVMFrame::OnToolbarPause, this, kToolPause);
  Bind(wxEVT_TOOL, &OVMFrame::OnToolbarSyncPause, this, kToolSync);
  Bind(wxEVT_TOOL, &OVMFrame::OnToolbarConfigure, this, kToolConfigure);
  Bind(wxEVT_TOOL, &OVMFrame::OnToolbarRestore, this, kToolRestore);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuConfigure, this, kMenuConfigure);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuViewDebugLog, this, kMenuViewDebugLog);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuOnlineManual, this, kMenuManual);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuActivityReport, this, kMenuActivityReport);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuCheckConsistency, this, kMenuCheckConsistency);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuAbout, this, kMenuAbout);
  Bind(wxEVT_HYPERLINK, &OVMFrame::OnOfflineClick, this, kOfflineLink);
  Bind(EVT_OVM_PREVIEW_SEARCH_COMPLETE, &OVMFrame::OnPreviewSearchComplete, this, kId);
  Bind(EVT_OVM_CLEANUP_SEARCH_COMPLETE, &OVMFrame::OnCleanupSearchComplete, this, kId);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuViewLogs, this, kMenuViewDriveLog);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuViewLogs, this, kMenuViewBackupHistory);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuCheckForUpdates, this, kMenuCheckForUpdates);
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    // Escape puts the window back in the tray, once the key is up: a
    // window hidden while its key is down never sees the key's release,
    // and the toolkit hands it the press once more when it is shown
    // again, which would hide it at once.
    if (event.GetKeyCode() == WXK_ESCAPE) {
      // The Escape that closes an open menu closes only the menu. Where the
      // menu could not take the keyboard (the desktop refused it the grab)
      // the key comes here, and the menu is closed from here.
      if (openMenus_ > 0) {
        escapeClosedMenu_ = true;
        CloseMenuBarMenus();
      }
      // The timer looks every 20 ms whether the key is up. The test keeps repeated presses of a
      // held key from starting it anew.
      if (!escapeTimer_.IsRunning()) escapeTimer_.Start(20);
      return;
    }
    event.Skip();
  });
  // The menu may see the key first and close before the window hears of
  // it: a menu that closes while Escape is down took that key press.
  Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent& event) {
    ++openMenus_;
    event.Skip();
  });
  Bind(wxEVT_MENU_CLOSE, [this](wxMenuEvent& event) {
    // The guard keeps the count from going below zero on a close without a matching open, which
    // would hide a later open menu from the Escape test.
    if (openMenus_ > 0) --openMenus_;
    if (wxGetKeyState(WXK_ESCAPE) || escapeTimer_.IsRunning()) {
      escapeClosedMenu_ = true;
      if (!escapeTimer_.IsRunning()) escapeTimer_.Start(20);
    }
    event.Skip();
  });
  escapeTimer_.SetOwner(this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    // Escape with no menu open: the flag is false and the count 0, so the window hides on release.
    // Escape that closed a menu: the flag is true, the window stays and the flag is reset for the
    // next press.
    if (wxGetKeyState(WXK_ESCAPE)) return;
    escapeTimer_.Stop();
    const bool menuKey = escapeClosedMenu_ || openMenus_ > 0;
    escapeClosedMenu_ = false;
    if (!menuKey) Hide();
  }, escapeTimer_.GetId());
  // Keys for the toolbar's commands, which the keyboard cannot reach in
  // the toolbar itself; each names the command its tool carries.
  wxAcceleratorEntry keys[] = {
      wxAcceleratorEntry(wxACCEL_CTRL, 'B', kToolStart),
      wxAcceleratorEntry(wxACCEL_CTRL, 'E', kToolPause),
      wxAcceleratorEntry(wxACCEL_CTRL, 'S', kToolSync),
      wxAcceleratorEntry(wxACCEL_CTRL, 'R', kToolRestore),
  };
  SetAcceleratorTable(wxAcceleratorTable(static_cast<int>(std::size(keys)), keys));
}

OVMFrame::~OVMFrame() {
  // Set first, so that a modal call further up the stack can tell that the window is gone. The
  // state is saved here while the window still has its size and position.
  g_mainWindowDestroyed.store(true);
  SaveStateAndRelease();
}

// Cancels the open menus through GTK directly, by the menu bar's own widget. Does nothing without
// a menu bar.
void OVMFrame::CloseMenuBarMenus() {
  wxMenuBar* bar = GetMenuBar();
  GtkWidget* shell = bar != nullptr ? bar->GetHandle() : nullptr;
  if (shell != nullptr && GTK_IS_MENU_SHELL(shell)) gtk_menu_shell_cancel(GTK_MENU_SHELL(shell));
}

// May be called repeatedly with the same value: the entry is added only when absent and destroyed
// only when present.
void OVMFrame::SetGatewayAvailable(bool available) {
  wxMenuBar* bar = GetMenuBar();
  if (bar == nullptr) return;
  const int helpIndex = bar->FindMenu("&Help");
  if (helpIndex == wxNOT_FOUND) return;
  wxMenu* help = bar->GetMenu(static_cast<size_t>(helpIndex));
  wxMenuItem* present = help->FindItem(kMenuRemoteService);
  if (!available) {
    if (present != nullptr) help->Destroy(present);
    return;
  }
  if (present != nullptr) return;
  // Looks up where "Configure..." stands and inserts right behind it; with that entry at 0 the new
  // one gets position 1, ahead of the separator.
  size_t position = 0;
  help->FindChildItem(kMenuConfigure, &position);
  help->Insert(position + 1, kMenuRemoteService, "Connect to Remote Service...");
  // Taking the entry out leaves its handler bound. Unbinding first keeps a single binding when the
  // entry comes back, so that one click runs the handler once.
  Unbind(wxEVT_MENU, &OVMFrame::OnMenuRemoteService, this, kMenuRemoteService);
  Bind(wxEVT_MENU, &OVMFrame::OnMenuRemoteService, this, kMenuRemoteService);
}

void OVMFrame::OnMenuRemoteService(wxCommandEvent&) {
  if (OrvaneMonitorApp* app = GetMonitorApp()) app->ShutdownApp(false);
}

// Builds what stays for the window's life. The status rows are made here too and start hidden;
// later code only shows and hides them. The disks' menus and the pending list are not built here,
// as they need a configuration.
void OVMFrame::CreateControls() {
  auto* menuBar = new wxMenuBar();
  auto* logs = new wxMenu();
  logs->Append(kMenuViewDriveLog, "View Network Drive Activity Log...");
  logs->Append(kMenuViewBackupHistory, "View Backup History...");
  auto* help = new wxMenu();
  help->Append(kMenuConfigure, "Configure...");
  help->AppendSeparator();
  help->Append(kMenuManual, "Orvane Online Manual");
  help->Append(kMenuActivityReport, "Account Activity Report...");
  help->AppendSeparator();
  help->Append(kMenuCheckConsistency, "Check Online Disk Consistency");
  help->Append(kMenuViewDebugLog, "View Debug Log");
  help->AppendSeparator();
  // Left out in standalone mode. Without an application object the entry is kept.
  if (GetMonitorApp() == nullptr || GetMonitorApp()->session().mode.load() != MonitorSession::kModeStandalone) {
    help->Append(kMenuCheckForUpdates, "Check for Updates...");
  }
  help->Append(kMenuAbout, "About...");
  // These two stay at the end of the bar: the disks' menus are later inserted at 0, and
  // EnableOnlineMenus counts on finding them in front.
  menuBar->Append(logs, "&Logs");
  menuBar->Append(help, "&Help");
  SetMenuBar(menuBar);

  SetMonitorWindowIcons(this);

  frameSizer_ = new wxBoxSizer(wxVERTICAL);
  SetSizer(frameSizer_);
  mainPanel_ = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
  frameSizer_->Add(mainPanel_, 1, wxEXPAND);
  mainSizer_ = new wxBoxSizer(wxVERTICAL);
  mainPanel_->SetSizer(mainSizer_);
  errorsPanel_ = new wxPanel(mainPanel_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
                             "panel");

  offlineSizer_ = new wxBoxSizer(wxHORIZONTAL);
  offlineSizer_->Add(new wxHyperlinkCtrl(mainPanel_, kOfflineLink, "Offline Mode: No Internet connection detected",
                                         wxEmptyString),
                     0, wxLEFT | wxALIGN_CENTER_VERTICAL, FromDIP(10));
  offlineSizer_->AddSpacer(FromDIP(5));
  offlineSizer_->Add(new wxButton(mainPanel_, kCheckNow, "Check Now"), 0, wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL,
                     FromDIP(3));

  connectingSizer_ = new wxBoxSizer(wxHORIZONTAL);
  connectingSizer_->Add(new wxStaticText(mainPanel_, wxID_ANY, "Orvane is connecting to the local service..."), 0,
                        wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(10));

  // Below the connecting row while no service runs: what is wrong and what
  // to do, with a button when the user can start the service.
  serviceAdviceSizer_ = new wxBoxSizer(wxHORIZONTAL);
  auto* adviceTexts = new wxBoxSizer(wxVERTICAL);
  serviceAdviceHeading_ = new wxStaticText(mainPanel_, wxID_ANY, "");
  wxFont bold = serviceAdviceHeading_->GetFont();
  bold.SetWeight(wxFONTWEIGHT_BOLD);
  serviceAdviceHeading_->SetFont(bold);
  serviceAdviceDetail_ = new wxStaticText(mainPanel_, wxID_ANY, "");
  adviceTexts->Add(serviceAdviceHeading_);
  adviceTexts->Add(serviceAdviceDetail_);
  serviceAdviceSizer_->Add(adviceTexts, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_CENTER_VERTICAL, FromDIP(10));
  startServiceButton_ = new wxButton(mainPanel_, wxID_ANY, "Start Service");
  serviceAdviceSizer_->Add(startServiceButton_, 0, wxRIGHT | wxBOTTOM | wxALIGN_CENTER_VERTICAL, FromDIP(10));
  startServiceButton_->Bind(wxEVT_BUTTON, [](wxCommandEvent&) {
    if (OrvaneMonitorApp* app = GetMonitorApp()) app->StartService();
  });

  clientReplacedSizer_ = new wxBoxSizer(wxHORIZONTAL);
  auto* replaced = new wxStaticText(
      mainPanel_, wxID_ANY, "Another client has connected to the local service and this client has been disabled.");
  replaced->SetFont(replaced->GetFont().Smaller());
  clientReplacedSizer_->Add(replaced, 0, wxLEFT | wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, FromDIP(10));
  clientReplacedSizer_->AddSpacer(FromDIP(5));
  clientReplacedSizer_->Add(new wxButton(mainPanel_, kReconnect, "Reconnect"), 0,
                            wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, FromDIP(3));

  notReceivingSizer_ = new wxBoxSizer(wxHORIZONTAL);
  notReceivingSizer_->Add(new wxStaticText(mainPanel_, wxID_ANY,
                                           "Orvane is not receiving updates from the local service..."),
                          0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(10));
  // The range does not matter, since Think only pulses this gauge.
  waitGauge_ = new wxGauge(mainPanel_, wxID_ANY, 1, wxDefaultPosition, wxSize(-1, FromDIP(10)), wxGA_HORIZONTAL);
  notReceivingSizer_->Add(waitGauge_, 1, wxRIGHT | wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, FromDIP(10));

  backupInfoSizer_ = new wxBoxSizer(wxVERTICAL);
  lastBackupText_ = new wxStaticText(mainPanel_, wxID_ANY, "Last Backup:");
  nextBackupText_ = new wxStaticText(mainPanel_, wxID_ANY, "Next scheduled backup:");
  const wxFont small = lastBackupText_->GetFont().Smaller();
  lastBackupText_->SetFont(small);
  nextBackupText_->SetFont(small);
  backupInfoSizer_->Add(lastBackupText_);
  backupInfoSizer_->Add(nextBackupText_);

  activitySizer_ = new ReluctantBoxSizer(wxVERTICAL, 1500);

  // The doubled ampersand shows as one; a single one would mark a keyboard shortcut.
  auto* errorsBox = new wxStaticBoxSizer(wxVERTICAL, errorsPanel_, "Errors && Warnings");
  errorsBox->Add(new wxStaticText(errorsBox->GetStaticBox(), wxID_ANY, "Double-click an item for additional details"),
                 0);
  errorBox_ = new OVMErrorBox(errorsBox->GetStaticBox());
  errorsBox->Add(errorBox_, 100, wxEXPAND);
  errorsPanel_->SetSizer(errorsBox);

  mainSizer_->Add(offlineSizer_, 0);
  // A row can be hidden only after it was added, as Hide looks for it among the sizer's items. The
  // same order holds for the rows below.
  mainSizer_->Hide(offlineSizer_);
  mainSizer_->Add(connectingSizer_, 0);
  mainSizer_->Hide(connectingSizer_);
  mainSizer_->Add(serviceAdviceSizer_, 0);
  mainSizer_->Hide(serviceAdviceSizer_);
  mainSizer_->Add(clientReplacedSizer_, 0);
  mainSizer_->Hide(clientReplacedSizer_);
  mainSizer_->Add(notReceivingSizer_, 0, wxEXPAND);
  mainSizer_->Hide(notReceivingSizer_);
  mainSizer_->Add(backupInfoSizer_, 0, wxALL | wxEXPAND, FromDIP(5));
  mainSizer_->Add(activitySizer_, 0, wxEXPAND);
  pendingActivitySizer_ = new wxBoxSizer(wxVERTICAL);
  // The item is kept so that InitPendingActivity can change its proportion: 0 without network
  // drives, 1 to share the spare height with the error list.
  pendingActivityItem_ = mainSizer_->Add(pendingActivitySizer_, 0, wxEXPAND);
  mainSizer_->Add(errorsPanel_, 1, wxEXPAND);

  SetMinClientSize(FromDIP(wxSize(600, 400)));
  // Comes last, when the controls exist and the smallest size is set.
  if (settings_ != nullptr) LoadWindowState(*settings_, "monitor", this);
}

// The single way to the service's manager. Ask for it at each use instead of keeping the
// reference, as the connection may be lost in between. Many callers treat xManagerNotAvailable as
// an ordinary state and not as an error.
OVManagerProxy& OVMFrame::GetManager() {
  OrvaneMonitorApp* app = GetMonitorApp();
  if (app == nullptr || !app->session().managerRetained.load() || app->session().proxy() == nullptr) {
    OV_THROW(xManagerNotAvailable, "Manager not available");
  }
  return *app->session().proxy();
}

void OVMFrame::OnClose(wxCloseEvent& event) {
  // The window is the tray's: closing it hides it, exiting is the tray's.
  if (event.CanVeto()) {
    event.Veto();
    Hide();
    return;
  }
  Destroy();
}

void OVMFrame::OnReconnect(wxCommandEvent&) {
  // Only leaves the request in the session; no connection is made in this handler.
  if (OrvaneMonitorApp* app = GetMonitorApp()) app->session().reconnectRequested.store(true);
}

void OVMFrame::OnRebuildToolbar(wxCommandEvent&) { RebuildToolbar(); }

// ---- Configuration ----------------------------------------------------------

void OVMFrame::UpdateForConfig(std::unique_ptr<GlobalConfig> config) {
  // Each way out must pass one Thaw, or the window would stay frozen: the two early returns have
  // their own, the rest, including a caught OVException, reaches the one at the end.
  Freeze();
  try {
    if (!config) {
      try {
        // A null argument means: fetch the configuration from the service. When the manager is not
        // available or gives none, the window keeps the configuration it has.
        config = GetManager().GetActiveConfiguration();
      } catch (OVException& e) {
        if (e.GetCode() != xManagerNotAvailable) throw;
        Thaw();
        return;
      }
      if (!config) {
        Thaw();
        return;
      }
    }
    // The drive mappings are checked only for the first configuration this window gets, not at
    // each later change.
    const bool first = !configuration_;
    configuration_ = std::move(config);
    if (first) CheckDriveMappingSettings(*configuration_);
    lastUseFileSystemDriver_ = configuration_->useFileSystemDriver.GetValue();
    // Needs configuration_ already replaced, since the menus are built from it.
    RebuildBucketUI();
    EnableServiceMenuItems(true);
    wxQueueEvent(this, new wxCommandEvent(EVT_OVM_REBUILD_TOOLBAR, kId));
    if (pendingRestoreBucketID_ != 0) {
      // The restore asked for in the set-up wizard: opened once the window
      // is thawed and its toolbar rebuilt, not inside this frozen update.
      const int bucketID = pendingRestoreBucketID_;
      // Cleared before the call is queued, so that a second configuration update in between does
      // not open the restore dialog twice.
      pendingRestoreBucketID_ = 0;
      CallAfter([this, bucketID] {
        try {
          ShowRestoreDialog(bucketID);
        } catch (OVException& e) {
          e.AddContext(__FILE__, __LINE__, "OVMFrame::UpdateForConfig");
          ShowExceptionMessage(2, e, "Error opening restore");
        }
      });
    }
    wxString title = "Orvane Activity Monitor";
    if (GetMonitorApp() != nullptr && GetMonitorApp()->session().mode.load() == MonitorSession::kModeStandalone) {
      title += " - Standalone";
    }
    if (GetTitle() != title) SetTitle(title);
    // The open configure dialog follows the change with a copy of its own.
    ForwardConfiguration(*configuration_);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMFrame::UpdateForConfig");
    if (g_debugLevel > 2) ReportError(2, &e, "Error during UpdateConfig");
  }
  Thaw();
}

// Does nothing before the first configuration. The window's size is noted first and set again at
// the end, because a changed toolbar would otherwise change it.
void OVMFrame::RebuildToolbar() {
  if (!configuration_) return;
  const wxSize outer = GetSize();
  if (toolBar_ == nullptr) {
    toolBar_ = CreateToolBar(wxTB_FLAT | wxTB_HORZ_TEXT | wxTB_HORIZONTAL | wxNO_BORDER, kToolbar, "toolbar");
  } else {
    // ClearTools deletes the tools, so the pointer to one of them must go first.
    configureTool_ = nullptr;
    toolBar_->ClearTools();
  }
  // The desktop theme's own action icons, so that they follow a dark theme
  // and the display's scale.
  auto icon = [](const char* name) {
    // The names passed in are keys, not files. One without a case here, such as "kcontrol16", gets
    // the settings icon.
    const char* themed = "preferences-system";
    if (std::strcmp(name, "backupstart16") == 0 || std::strcmp(name, "syncstart16") == 0) {
      themed = "media-playback-start";
    } else if (std::strcmp(name, "backuppause16") == 0 || std::strcmp(name, "syncpause16") == 0) {
      themed = "media-playback-pause";
    } else if (std::strcmp(name, "backupstop16") == 0) {
      themed = "media-playback-stop";
    } else if (std::strcmp(name, "restore16") == 0) {
      themed = "document-revert";
    }
    return wxArtProvider::GetBitmapBundle(themed, wxART_TOOLBAR, wxSize(16, 16));
  };
  try {
    if (backupRunning_) {
      // Type 17 is labelled as a search, the other running types as a backup; UpdateActivity sets
      // both members before it asks for the rebuild.
      toolBar_->AddTool(kToolStart, runningBackupType_ == 17 ? "Stop Search" : "Stop Backup", icon("backupstop16"));
    } else {
      toolBar_->AddTool(kToolStart, "Start Backup", icon("backupstart16"));
    }
    // The manager is asked while tools are being added. If it is not available, the toolbar stays
    // with the tools added so far and the code below finishes it.
    if (GetManager().IsAllBackupsEnabled()) {
      toolBar_->AddTool(kToolPause, "Disable Backups    ", icon("backuppause16"));
    } else {
      toolBar_->AddTool(kToolPause, "Enable Backups    ", icon("backupstart16"));
    }
    if (GetManager().IsSyncEnabled()) {
      toolBar_->AddTool(kToolSync, "Pause Sync", icon("syncpause16"));
    } else {
      toolBar_->AddTool(kToolSync, "Resume Sync", icon("syncstart16"));
    }
    toolBar_->AddTool(kToolRestore, "Restore Files", icon("restore16"));
    toolBar_->AddSeparator();
    configureTool_ = toolBar_->AddTool(kToolConfigure, "Configure", icon("kcontrol16"));
  } catch (OVException& e) {
    // Another error is passed on, but only after the toolbar was realized and the size restored,
    // so that it is not left half built.
    if (e.GetCode() != xManagerNotAvailable) {
      toolBar_->Realize();
      KeepToolbarWhole();
      SetSize(outer);
      throw;
    }
  }
  // Each tool's tip names the key that runs it.
  const std::pair<int, const char*> toolKeys[] = {
      {kToolStart, "Ctrl+B"}, {kToolPause, "Ctrl+E"}, {kToolSync, "Ctrl+S"}, {kToolRestore, "Ctrl+R"}};
  for (const auto& [id, key] : toolKeys) {
    // A tool is missing when the manager was not available above; it is then skipped.
    if (wxToolBarToolBase* tool = toolBar_->FindById(id)) {
      wxString label = tool->GetLabel();
      // Drops the padding some labels carry: "Disable Backups    " gives the tip "Disable Backups
      // (Ctrl+E)".
      label.Trim();
      toolBar_->SetToolShortHelp(id, wxString::Format("%s (%s)", label, key));
    }
  }
  toolBar_->Realize();
  KeepToolbarWhole();
  SetSize(outer);
}

void OVMFrame::KeepToolbarWhole() {
  // At the smallest size the labelled tools are wider than 600 points;
  // the last ones would go into the toolbar's overflow menu, out of sight.
  // The window is never narrower than its tools.
  const wxSize least = FromDIP(wxSize(600, 400));
  // The toolbar keeps the best size it had before its tools changed (the
  // first one may hold a single tool while the service cannot be asked).
  toolBar_->InvalidateBestSize();
  const int tools = toolBar_->GetBestSize().x;
  // At normal scale, tools 720 wide give 720 by 400, and tools 500 wide give 600 by 400. The
  // height never depends on the tools.
  const wxSize wanted(std::max(least.x, tools), least.y);
  if (GetMinClientSize() != wanted) SetMinClientSize(wanted);
}

// Runs a dialog so that other code can close it: while it is open, activeModalDialog_ lets
// CancelActiveModalDialog end it. Once an exit has begun, no dialog opens any more and the caller
// gets a cancel.
int OVMFrame::RunModalDialog(wxDialog* dialog) {
  if (exiting_) return wxID_CANCEL;
  activeModalDialog_ = dialog;
  const int result = dialog->ShowModal();
  // Handles what was queued while the dialog closed, which may include the destruction of this
  // window.
  wxTheApp->ProcessPendingEvents();
  // If the window is gone, no member may be touched and the callers cannot go on either, so the
  // process ends at once, without running destructors.
  if (g_mainWindowDestroyed.load()) std::_Exit(1);
  activeModalDialog_ = nullptr;
  // PrepareToExit closed the dialog to get out of its event loop; now that the loop has ended, the
  // exit is asked for again.
  if (exiting_ && GetMonitorApp() != nullptr) GetMonitorApp()->RequestExit(true);
  return result;
}

// Gives the title of the dialog it closed, empty when none was open. "Untitled" stands in for a
// missing title, because ResetMonitorData reads an empty result as nothing closed.
wxString OVMFrame::CancelActiveModalDialog() {
  wxString title;
  if (activeModalDialog_ != nullptr && activeModalDialog_->IsModal() && activeModalDialog_->IsShown()) {
    title = activeModalDialog_->GetTitle();
    if (title.empty()) title = "Untitled";
    activeModalDialog_->EndModal(wxID_CANCEL);
  }
  activeModalDialog_ = nullptr;
  return title;
}

void OVMFrame::EnableToolbarTools(bool enable) {
  if (toolBar_ == nullptr) return;
  // Configure is not in the list, so it keeps its state when the window goes offline.
  for (int id : {kToolStart, kToolPause, kToolSync, kToolRestore}) toolBar_->EnableTool(id, enable);
}

// Sets the given entries and, besides them, each command in menuAssocs_. Ids that belong to popups
// or buttons are not found in the bar and are skipped. Cancel entries of backups are switched
// along with the rest; UpdateActivity then sets them by what is running.
void OVMFrame::EnableMenuItems(std::initializer_list<int> ids, bool enable) {
  wxMenuBar* bar = GetMenuBar();
  if (bar == nullptr) return;
  auto set = [&](int id) {
    if (wxMenuItem* item = bar->FindItem(id); item != nullptr && item->IsEnabled() != enable) item->Enable(enable);
  };
  for (int id : ids) set(id);
  for (const auto& [id, assoc] : menuAssocs_) set(id);
}

void OVMFrame::EnableServiceMenuItems(bool enable) {
  EnableMenuItems({kMenuConfigure, kMenuCheckConsistency, kMenuViewBackupHistory, kMenuViewDriveLog}, enable);
}

void OVMFrame::EnableOnlineMenus(bool enable) {
  EnableMenuItems(
      {kMenuCheckConsistency, kMenuViewBackupHistory, kMenuViewDriveLog, kMenuManual, kMenuActivityReport}, enable);
  wxMenuBar* bar = GetMenuBar();
  // The disks' menus are the first ones in the bar, so their number is also the range of indexes
  // to switch; the Logs and Help menus behind them stay open to the user.
  const size_t n = std::min(bar->GetMenuCount(), bucketMenus_.size());
  for (size_t i = 0; i < n; ++i) bar->EnableTop(i, enable);
}

// Counts up before use, so the first id given out is 10179.
int OVMFrame::NewCommandId() { return ++g_lastCommandId; }

// One handler serves many entries: the disk and job are stored under the id, and the handler gets
// them back with FindAssoc. Use a new id for each entry, as a second use would overwrite the first
// one's target.
int OVMFrame::ConnectCommand(void (OVMFrame::*handler)(wxCommandEvent&), wxEventType type, int id, int bucketID,
                             int backupJobID) {
  menuAssocs_[id] = MenuAssoc{id, bucketID, backupJobID};
  Bind(wxEventTypeTag<wxCommandEvent>(type), handler, this, id);
  return id;
}

// Null for a command whose entry was dropped by a rebuild. The pointer refers into the map and is
// good only as long as the entry stays there.
const OVMFrame::MenuAssoc* OVMFrame::FindAssoc(int id) const {
  auto it = menuAssocs_.find(id);
  return it == menuAssocs_.end() ? nullptr : &it->second;
}

// ---- Per-disk interface -------------------------------------------------------

void OVMFrame::RebuildBucketUI() {
  // The old parts must go first: CreateBucketUI asserts that the popups are gone and
  // InitPendingActivity that the pending panel is.
  DestroyBucketUI();
  CreateBucketUI();
}

void OVMFrame::DestroyBucketUI() {
  menuAssocs_.clear();
  cancelBackupItems_.clear();
  wxMenuBar* bar = GetMenuBar();
  for (wxMenu* menu : bucketMenus_) {
    // Looked up by pointer, because each removal shifts the indexes of the menus behind it.
    for (size_t i = 0; i < bar->GetMenuCount(); ++i) {
      if (bar->GetMenu(i) == menu) {
        // Remove hands the menu back to the caller, who must delete it.
        delete bar->Remove(i);
        break;
      }
    }
  }
  bucketMenus_.clear();
  startBackupPopup_.reset();
  startRestorePopup_.reset();
  pendingPanels_.clear();
  if (pendingActivityPanel_ != nullptr) {
    // Detached before it is destroyed, so that the sizer keeps no item for it. The notebook and
    // lists are its children and go with it, which is why the pointers to them are cleared here
    // too.
    pendingActivitySizer_->Detach(pendingActivityPanel_);
    pendingActivityPanel_->Destroy();
  }
  pendingActivityPanel_ = nullptr;
  pendingNotebook_ = nullptr;
}

void OVMFrame::CreateBucketUI() {
  if (!configuration_) return;
  const int platform = GetManager().GetPlatform();
  std::vector<NamedOnlineDisk> buckets = ListOnlineDisks(*configuration_);
  // Backwards, since each menu is inserted at the front: disks A, B, C go in as C, B, A and stand
  // in the bar as A, B, C, Logs, Help.
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
    CreateBucketMenu(*it->bucket, it->name, buckets.size() > 1, platform);
  }
  // Filled only after DestroyBucketUI; a popup left over would hold commands whose targets were
  // cleared.
  if (startBackupPopup_) OV_THROW(xAssertFailed, "startBackupPopup == NULL");
  startBackupPopup_ = std::make_unique<wxMenu>();
  // A disabled entry serves as the popup's heading; the disk names below are done the same way.
  startBackupPopup_->Append(wxID_ANY, "Select a backup to start:")->Enable(false);
  startBackupPopup_->AppendSeparator();
  bool first = true;
  for (NamedOnlineDisk& nb : buckets) {
    if (!first) startBackupPopup_->AppendSeparator();
    first = false;
    startBackupPopup_->Append(wxID_ANY, FrameText(CStr::FromFormat("Online Disk: %s", static_cast<const char*>(nb.bucket->GetDisplayName()))))
        ->Enable(false);
    for (BackupJobConfig* j = nb.bucket->backupJobs.GetFirst(); j != nullptr; j = nb.bucket->backupJobs.GetNext(j)) {
      // Each job gets an id of its own, so that OnStartBackup can tell both disk and job from the
      // event.
      const int id = ConnectCommand(&OVMFrame::OnStartBackup, wxEVT_MENU, NewCommandId(),
                                    nb.bucket->bucketID.GetValue(), j->backupJobID.GetValue());
      startBackupPopup_->Append(id, "- " + FrameText(j->jobName.GetValue()));
    }
  }
  if (startRestorePopup_) OV_THROW(xAssertFailed, "startRestorePopup == NULL");
  startRestorePopup_ = std::make_unique<wxMenu>();
  startRestorePopup_->Append(wxID_ANY, "Select an online disk to restore from:")->Enable(false);
  startRestorePopup_->AppendSeparator();
  for (NamedOnlineDisk& nb : buckets) {
    // A disk without a bucket name is not offered for a restore.
    if (nb.bucket->bucketName.GetValue().IsEmpty()) continue;
    // Job 0: the entry stands for the whole disk and not for one job.
    const int id = ConnectCommand(&OVMFrame::OnMenuRestore, wxEVT_MENU, NewCommandId(), nb.bucket->bucketID.GetValue(),
                                  0);
    startRestorePopup_->Append(id, FrameText(nb.bucket->GetDisplayName()));
  }
  InitPendingActivity();
}

// Turns a plan into a menu, calling itself for submenus. Each command gets a new id and is tied to
// the disk, and to a job where the plan names one. The caller owns the result until it is put into
// a menu or the bar.
wxMenu* OVMFrame::BuildMenuFromPlan(const std::vector<MenuPlanItem>& plan, int bucketID) {
  auto* menu = new wxMenu();
  for (const MenuPlanItem& item : plan) {
    if (item.kind == MenuPlanItem::kSeparator) {
      menu->AppendSeparator();
    } else if (item.kind == MenuPlanItem::kSubmenu) {
      menu->AppendSubMenu(BuildMenuFromPlan(item.children, bucketID), wxString::FromUTF8(item.label));
    } else {
      const int id = NewCommandId();
      void (OVMFrame::*handler)(wxCommandEvent&) = nullptr;
      switch (item.command) {
        case MenuPlanItem::kStartBackup: handler = &OVMFrame::OnStartBackup; break;
        case MenuPlanItem::kBackupPreview: handler = &OVMFrame::OnMenuBackupPreview; break;
        case MenuPlanItem::kCancelBackup: handler = &OVMFrame::OnCancelBackup; break;
        case MenuPlanItem::kConfigureBackup: handler = &OVMFrame::OnMenuConfigureBackup; break;
        case MenuPlanItem::kRestore: handler = &OVMFrame::OnMenuRestore; break;
        case MenuPlanItem::kLegacyCleanup: handler = &OVMFrame::OnMenuBackupCleanup; break;
        case MenuPlanItem::kVaultCleanup: handler = &OVMFrame::OnMenuBackupGC; break;
        case MenuPlanItem::kVaultOptimization: handler = &OVMFrame::OnMenuBackupOptimization; break;
        case MenuPlanItem::kOpenWebInterface: handler = &OVMFrame::OnMenuOpenWebInterface; break;
        case MenuPlanItem::kOpenNetworkDrive: handler = &OVMFrame::OnMenuOpenNetworkDrive; break;
        case MenuPlanItem::kRemapNetworkDrive: handler = &OVMFrame::OnMenuRemapNetworkDrive; break;
        case MenuPlanItem::kExpireCache: handler = &OVMFrame::OnMenuExpireCache; break;
        case MenuPlanItem::kDeleteDirCache: handler = &OVMFrame::OnMenuDeleteDirCache; break;
        case MenuPlanItem::kDeleteFileCache: handler = &OVMFrame::OnMenuDeleteFileCache; break;
        case MenuPlanItem::kNone: break;
      }
      if (handler != nullptr) {
        ConnectCommand(handler, wxEVT_MENU, id, bucketID, item.backupJobID);
      } else {
        // An entry without a handler is recorded all the same, so that EnableMenuItems switches it
        // with the others.
        menuAssocs_[id] = MenuAssoc{id, bucketID, item.backupJobID};
      }
      menu->Append(id, wxString::FromUTF8(item.label));
      if (item.command == MenuPlanItem::kCancelBackup) {
        // Nothing to cancel until a backup of the disk runs.
        menu->Enable(id, false);
        // Remembered with its disk, so that UpdateActivity can enable the entry while that disk
        // has a backup running.
        cancelBackupItems_.emplace_back(id, bucketID);
      }
    }
  }
  return menu;
}

void OVMFrame::CreateBucketMenu(BucketConfig& bucket, const std::string& name, bool several, int platform) {
  wxMenu* menu = BuildMenuFromPlan(PlanBucketMenu(bucket, platform), bucket.bucketID.GetValue());
  GetMenuBar()->Insert(0, menu, wxString::FromUTF8(MenuBarLabel(BucketMenuTitle(name, several))));
  // The bar owns the menu from here on; this list only serves to find it again for removal and to
  // count the disks' menus.
  bucketMenus_.push_back(menu);
}

// Builds the list of waiting work for disks with a mount point on the service's platform: one
// panel for a single disk, a notebook with a page each for several. Without a manager it acts as
// if there were no such disk, until the next rebuild.
void OVMFrame::InitPendingActivity() {
  int platform = 0;
  bool available = true;
  try {
    platform = GetManager().GetPlatform();
  } catch (OVException& e) {
    if (e.GetCode() != xManagerNotAvailable) throw;
    available = false;
  }
  std::vector<NamedOnlineDisk> drives;
  if (available) {
    for (NamedOnlineDisk& nb : ListOnlineDisks(*configuration_)) {
      if (nb.bucket->networkDrive.HasMountPoint(platform)) drives.push_back(nb);
    }
  }
  if (drives.empty()) {
    // Proportion 0 and no panel: the error list gets the spare height alone.
    pendingActivityItem_->SetProportion(0);
    mainSizer_->Layout();
    return;
  }
  pendingActivityItem_->SetProportion(1);
  mainSizer_->Layout();
  if (pendingActivityPanel_ != nullptr) OV_THROW(xAssertFailed, "pendingActivityPanel == NULL");
  pendingActivityPanel_ =
      new wxPanel(mainPanel_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
  pendingActivitySizer_->Add(pendingActivityPanel_, 1, wxEXPAND);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  pendingActivityPanel_->SetSizer(outer);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, pendingActivityPanel_, "Pending Network Drive Activity");
  // The page index is the key in pendingPanels_, and UpdatePendingList looks the panel up by the
  // notebook's selection; a single panel uses 0.
  auto addPanel = [&](wxWindow* parent, NamedOnlineDisk& nb, int pageIndex) {
    const int cancelId = NewCommandId();
    auto* panel = new OVMPendingOperationPanel(wxHORIZONTAL, parent, nb.bucket->bucketID.GetValue(), pageIndex,
                                               cancelId);
    pendingPanels_[pageIndex] = panel;
    // The button's id leads OnCancelAll to the disk, as with the menu commands.
    ConnectCommand(&OVMFrame::OnCancelAll, wxEVT_BUTTON, cancelId, nb.bucket->bucketID.GetValue(), 0);
    return panel;
  };
  if (drives.size() == 1) {
    box->Add(addPanel(box->GetStaticBox(), drives[0], 0), 100, wxEXPAND);
  } else {
    pendingNotebook_ = new wxNotebook(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "notebook");
    box->Add(pendingNotebook_, 100, wxEXPAND);
    for (NamedOnlineDisk& nb : drives) {
      auto* page = new wxPanel(pendingNotebook_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                               wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
      const CStr mount = nb.bucket->networkDrive.GetMountPoint(platform);
      // A disk named Photos shows as "Photos (P:)" on platform 0, where the mount point is written
      // as a drive letter, and as "Photos (/mnt/photos)" elsewhere.
      const wxString label = platform == 0 ? wxString::Format("%s (%s:)", wxString::FromUTF8(nb.name), FrameText(mount))
                                           : wxString::FromUTF8(nb.name) + " (" + FrameText(mount) + ")";
      pendingNotebook_->AddPage(page, label, false);
      // The page was added just before, so the count less one is its own index: the first page
      // gets 0.
      page->SetSizer(addPanel(page, nb, static_cast<int>(pendingNotebook_->GetPageCount()) - 1));
    }
  }
  outer->Add(box, 100, wxEXPAND);
  mainSizer_->Layout();
  frameSizer_->Layout();
}

// ---- Log viewer and updates ------------------------------------------------------

void OVMFrame::OnMenuViewLogs(wxCommandEvent& event) {
  // Both log entries come here; the id tells which one was chosen.
  const bool backupHistory = event.GetId() == kMenuViewBackupHistory;
  // The window's own settings are used first, then the application's; with neither the viewer has
  // no store and is not opened.
  GenericConfiguration* store = settings_ != nullptr ? settings_
                                : GetMonitorApp() != nullptr ? &GetMonitorApp()->settings()
                                                             : nullptr;
  if (store == nullptr) return;
  auto* viewer = new OVMLogViewerDialog(this, wxID_ANY, backupHistory ? "Orvane Backup History" : "Orvane Activity Log",
                                        wxDefaultPosition, wxSize(800, 500),
                                        wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, *store);
  try {
    // The service's open log files are written out first, so that the
    // viewer reads them whole.
    GetManager().FlushLogs();
    viewer->BuildContent(backupHistory);
    // Shown without blocking, so it is not deleted here; when a step before this fails, the
    // handler below destroys it.
    viewer->Show();
  } catch (OVException& e) {
    // The user is told only when the connection failed. Other errors go to the debug log, at level
    // 2 and up.
    if (e.GetCode() == xServiceTransport || e.GetCode() == xGatewayTransport) {
      ShowExceptionMessage(2, e, "Error viewing logs");
    }
    e.AddContext(__FILE__, __LINE__, "OVMFrame::OnMenuViewLogs");
    if (g_debugLevel >= 2) {
      TDebugLogLock logLock;
      ReportError(2, &e, "Error viewing logs");
    }
    viewer->Destroy();
  }
}

void OVMFrame::OnMenuCheckForUpdates(wxCommandEvent&) {
  if (GetMonitorApp() != nullptr) GetMonitorApp()->CheckForUpdatesNow();
}

// ---- Panel commands -------------------------------------------------------------

void OVMFrame::OnCancelOperation(wxCommandEvent& event) {
  // The button's name says what to cancel. From "3 42", atoi reads 3 and stops at the blank, and
  // the part behind it gives 42. A name without a blank, or with operation 0, cancels nothing.
  auto* button = dynamic_cast<wxWindow*>(event.GetEventObject());
  if (button == nullptr) return;
  const std::string name = static_cast<const char*>(button->GetName().utf8_str());
  const int bucketID = std::atoi(name.c_str());
  const size_t blank = name.find(' ');
  if (blank == std::string::npos) return;
  const int operationID = std::atoi(name.c_str() + blank + 1);
  if (operationID == 0) return;
  try {
    GetManager().CancelActiveOperation(bucketID, operationID);
    // Polls faster for a while, so that the row soon shows the effect.
    GetMonitorApp()->session().RequestFastEventPolling();
  } catch (OVException& e) {
    // Without a manager there is nothing to cancel, so this is not an error; others go on to the
    // caller with their context.
    if (e.GetCode() == xManagerNotAvailable) return;
    e.AddContext(__FILE__, __LINE__, "OVMFrame::OnCancelOperation");
    throw;
  }
}

void OVMFrame::OnCancelAll(wxCommandEvent& event) {
  // Null when the panel's command was dropped by a rebuild; the click is then ignored.
  const MenuAssoc* assoc = FindAssoc(event.GetId());
  if (assoc == nullptr) return;
  const int answer = wxMessageBox(
      "This will cancel all background upload, move, delete, and rename operations.\nAny data that has not been "
      "uploaded will be deleted from the cache.\nAre you sure you want to continue?",
      "Cancel background operations confirmation", wxYES_NO | wxCENTRE, this);
  if (answer != wxYES) return;
  try {
    // The waiting operations are dropped first, so that none of them starts in place of a running
    // one that was just cancelled. The -1 stands where a single operation's ID would.
    GetManager().CancelQueuedOperations(assoc->bucketID);
    GetManager().CancelActiveOperation(assoc->bucketID, -1);
    GetMonitorApp()->session().RequestFastEventPolling();
  } catch (OVException& e) {
    if (e.GetCode() == xServiceTransport || e.GetCode() == xGatewayTransport) {
      ShowExceptionMessage(2, e, "Error cancelling");
    }
    e.AddContext(__FILE__, __LINE__, "OVMFrame::OnCancelAll");
    if (g_debugLevel >= 2) {
      TDebugLogLock logLock;
      ReportError(2, &e, "Error cancelling");
    }
  }
}

// ---- Think --------------------------------------------------------------------

void OVMFrame::Notify(const char* text, const char* name) {
  if (OrvaneMonitorApp* app = GetMonitorApp()) app->notifier().Notify("Orvane", text, name, 0);
}

// Shows the rows by the four flags, which Think works out. They are not exclusive: a connected
// window can be stalled as well. Since this is called on each pass, it returns early when nothing
// differs, sparing a new layout.
void OVMFrame::SetStatusRows(bool connecting, bool connected, bool replaced, bool stalled) {
  if (mainSizer_->IsShown(connectingSizer_) == connecting && mainSizer_->IsShown(backupInfoSizer_) == connected &&
      mainSizer_->IsShown(clientReplacedSizer_) == replaced && mainSizer_->IsShown(notReceivingSizer_) == stalled) {
    return;
  }
  mainSizer_->Show(connectingSizer_, connecting);
  mainSizer_->Show(backupInfoSizer_, connected);
  mainSizer_->Show(clientReplacedSizer_, replaced);
  mainSizer_->Show(notReceivingSizer_, stalled);
  mainSizer_->Layout();
  frameSizer_->Layout();
}

void OVMFrame::ShowServiceAdvice(const ServiceAdvice& advice) {
  // The advice belongs under the connecting row and is hidden with it, so the rows must be set
  // before this is called.
  const bool show = advice.show && mainSizer_->IsShown(connectingSizer_);
  const wxString heading = wxString::FromUTF8(advice.heading);
  const wxString detail = wxString::FromUTF8(advice.detail);
  const bool offer = show && advice.offerStart;
  // Compares texts, visibility and button with what is shown, so that a repeated call with the
  // same advice does not lay the window out again.
  if (mainSizer_->IsShown(serviceAdviceSizer_) == show && serviceAdviceHeading_->GetLabel() == heading &&
      serviceAdviceDetail_->GetLabel() == detail && serviceAdviceSizer_->IsShown(startServiceButton_) == offer) {
    return;
  }
  serviceAdviceHeading_->SetLabel(heading);
  serviceAdviceDetail_->SetLabel(detail);
  mainSizer_->Show(serviceAdviceSizer_, show);
  serviceAdviceSizer_->Show(startServiceButton_, offer);
  mainSizer_->Layout();
  frameSizer_->Layout();
}

// The regular pass of the window. It sets the status rows, stops early while there is no
// connection or no configuration in the data, then updates the rows of running operations, the
// exit delay, the online state and the backup texts in that order. afterFastPoll marks an extra
// pass, which skips fast polling and the exit delay.
void OVMFrame::Think(bool afterFastPoll) {
  OrvaneMonitorApp* app = GetMonitorApp();
  if (app == nullptr || !monitorData_) return;
  MonitorSession& session = app->session();
  const bool connected = session.managerRetained.load();
  // The client counts as replaced only if it was connected before. The connecting row gives way to
  // the replaced and the stalled one, so that the window does not claim to be connecting when
  // another client has taken over.
  const bool replaced = session.everConnected.load() && !connected && session.disabledByOtherClient.load() == 1;
  const bool stalled = session.connection().IsPollStalled();
  const bool connecting = !connected && session.disabledByOtherClient.load() != 1 && !stalled;
  SetStatusRows(connecting, connected, replaced, stalled);

  if (!session.serviceConnected.load() || !connected) {
    if (toolBar_ != nullptr) {
      // The toolbar goes while its commands could not work. The frame is told first, so that it
      // does not keep a pointer to a destroyed toolbar; with toolBar_ null, RebuildToolbar makes a
      // new one later.
      Freeze();
      SetToolBar(nullptr);
      toolBar_->Destroy();
      toolBar_ = nullptr;
      configureTool_ = nullptr;
      mainSizer_->Layout();
      frameSizer_->Layout();
      Thaw();
    }
    app->SetTrayIconState(5);
    EnableServiceMenuItems(false);
    return;
  }
  // One step for each pass: the gauge moves for as long as the passes come, even though no news
  // arrives from the service.
  if (stalled) waitGauge_->Pulse();
  {
    std::lock_guard<std::recursive_mutex> hold(monitorData_->lock);
    // Nothing to show yet. The data's lock is let go on return, as on leaving the block.
    if (!monitorData_->isConfigured) return;
  }

  // Frozen only while rows come or go: thawing the window repaints all of
  // it, which every second would redraw a window in which nothing changed.
  const bool freeze = ActivityRowsWillChange();
  // The answer is kept in freeze, since the rows will have changed by the time of the Thaw and
  // asking again could give another result.
  if (freeze) Freeze();
  try {
    const bool was = backgroundActive_;
    backgroundActive_ = UpdateActivity();
    // The user hears only of a change between busy and idle, not of each pass.
    if (was != backgroundActive_) {
      const char* text = backgroundActive_ ? "Background operations in progress" : "Background operations complete";
      Notify(text, text);
    }
  } catch (OVException& e) {
    if (freeze) Thaw();
    e.AddContext(__FILE__, __LINE__, "OVMFrame::Think");
    throw;
  }
  if (freeze) Thaw();

  if (afterFastPoll) {
    // A pass between two of the second's own: asking for fast polling here
    // would wake the poll at once, whose news would ask again, without end.
  } else if (backgroundActive_) {
    idleSince_ = 0;
    session.RequestFastEventPolling();
  } else {
    const int64 now = static_cast<int64>(std::time(nullptr));
    // Remembers the first idle pass. With a delay of 60 and idle since 1000, the exit is asked for
    // from 1060 on; work in between sets the stamp back to 0. A delay of 0 turns this off.
    if (idleSince_ == 0) idleSince_ = now;
    if (exitDelaySeconds_ != 0 && now >= idleSince_ + exitDelaySeconds_) app->RequestExit(true);
  }

  bool online;
  {
    // Only the flag is copied under the lock, as the layout and notices below do not need it.
    std::lock_guard<std::recursive_mutex> hold(monitorData_->lock);
    online = monitorData_->isOnline;
  }
  // A pending error takes the tray icon before anything else. The online and offline branches are
  // then not reached, so a change of that state shows only once the error is no longer pending.
  if (errorPending_) {
    app->SetTrayIconState(2);
  } else if (online) {
    // onlineShown_ holds what the window shows now; the row, tools, menus and notice change only
    // when the state differs from it, and not on each pass.
    if (!onlineShown_) {
      mainSizer_->Hide(offlineSizer_);
      mainSizer_->Layout();
      frameSizer_->Layout();
      onlineShown_ = true;
      EnableToolbarTools(true);
      EnableOnlineMenus(true);
      Notify("Orvane is online", "Online");
    }
    app->SetTrayIconState(backgroundActive_ ? 3 : 1);
  } else {
    app->SetTrayIconState(4);
    if (onlineShown_) {
      mainSizer_->Show(offlineSizer_);
      mainSizer_->Layout();
      frameSizer_->Layout();
      onlineShown_ = false;
      EnableToolbarTools(false);
      EnableOnlineMenus(false);
      Notify("Orvane is offline", "Offline");
    }
  }
  try {
    UpdateBackupInfoText();
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMFrame::Think");
    throw;
  }
}

OVMActiveOperationPanel* OVMFrame::AddActivePanel(const wxString& title, bool relayout, int bucketID, int operationID,
                                                  bool isBackupPanel, int opType) {
  auto* panel = new OVMActiveOperationPanel(bucketID, operationID, wxHORIZONTAL, mainPanel_, title, isBackupPanel,
                                            GetOperationTypeInfo(opType).flags);
  panel->GetStaticBox()->SetLabel(title);
  if (isBackupPanel) {
    // Backups go to the top and other operations to the end. Of two new backup rows, the later one
    // stands first.
    activitySizer_->Insert(0, panel, 0, wxEXPAND | wxALL, FromDIP(5));
  } else {
    activitySizer_->Add(panel, 0, wxEXPAND | wxALL, FromDIP(5));
  }
  // UpdateActiveOperations passes false, because UpdateActivity lays the window out once after all
  // rows are done.
  if (relayout) {
    frameSizer_->Layout();
    mainSizer_->Layout();
  }
  return panel;
}

// Goes through one disk's report and takes each row it can reuse out of left. What remains there
// after all reports belongs to finished operations and is removed by UpdateActivity. The caller
// must hold the data's lock.
void OVMFrame::UpdateActiveOperations(OperationReport& report, int bucketID,
                                      std::vector<OVMActiveOperationPanel*>& left, bool& anyActive, bool& added) {
  // A backup run's own row gives the run's time estimate; the row of its
  // uploads, with an estimate of its own queue only, would contradict it.
  bool backupRow = false;
  for (OperationReportEntry* entry = report.GetFirst(); entry != nullptr; entry = report.GetNext(entry)) {
    if (entry->opType == 18 || entry->opType == 28) backupRow = true;
  }
  for (OperationReportEntry* entry = report.GetFirst(); entry != nullptr; entry = report.GetNext(entry)) {
    OVMActiveOperationPanel* panel = nullptr;
    for (auto it = left.begin(); it != left.end(); ++it) {
      // Rows are matched by the operation's ID alone.
      if ((*it)->operationID() == entry->operationID) {
        panel = *it;
        left.erase(it);
        break;
      }
    }
    const OperationTypeInfo& type = GetOperationTypeInfo(entry->opType);
    if (panel == nullptr) {
      // The path is added only when there is one; otherwise the title is the type's text.
      const wxString label = entry->path == nullptr || entry->path[0] == 0
                                 ? FrameText(type.displayText)
                                 : FrameText(type.displayText) + " " + FrameText(entry->path);
      panel = AddActivePanel(label, false, bucketID, entry->operationID, IsBackupOperationType(entry->opType),
                             entry->opType);
      added = true;
    }
    // Type 11 is shown as a cache write. The time estimate is held back only for type 29 next to a
    // row of type 18 or 28.
    panel->UpdateProgress(entry->elapsedTime, entry->totalProgress, entry->maxProgress, entry->opType == 11,
                          type.flags, !(backupRow && entry->opType == 29));
    // The caller passes the data's own isActive here, so a single running operation marks the
    // whole data as active.
    anyActive = true;
    if (entry->opType == 18 || entry->opType == 17 || entry->opType == 28) {
      // If several backups run, the last one met gives the type for the toolbar.
      backupRunning_ = true;
      runningBackupType_ = entry->opType;
    }
  }
}

// Tells beforehand whether UpdateActivity will add or remove rows. With rows 5 and 7, the reports
// 5, 7 give false, 5, 9 give true since 9 has no row, and 5 alone gives true since 1 is not 2. A
// hidden window gives false, as its rows are not touched.
bool OVMFrame::ActivityRowsWillChange() {
  if (!IsShown()) return false;
  std::vector<int> shown;
  for (wxSizerItem* item : activitySizer_->GetChildren()) {
    if (auto* panel = dynamic_cast<OVMActiveOperationPanel*>(item->GetSizer())) shown.push_back(panel->operationID());
  }
  size_t running = 0;
  std::lock_guard<std::recursive_mutex> hold(monitorData_->lock);
  for (auto& pair : monitorData_->operationReports) {
    if (!pair->activeReport) continue;
    for (OperationReportEntry* e = pair->activeReport->GetFirst(); e != nullptr; e = pair->activeReport->GetNext(e)) {
      if (std::find(shown.begin(), shown.end(), e->operationID) == shown.end()) return true;
      ++running;
    }
  }
  return running != shown.size();
}

// Picks one type for all disks: 18 or 28 wins over 17, whichever comes first in the reports. The
// caller holds the data's lock.
void OVMFrame::NotifyBackups() {
  int runningType = 0;
  for (auto& pair : monitorData_->operationReports) {
    if (!pair->activeReport) continue;
    for (OperationReportEntry* e = pair->activeReport->GetFirst(); e != nullptr; e = pair->activeReport->GetNext(e)) {
      if (e->opType == 18 || e->opType == 28) runningType = e->opType;
      if (e->opType == 17 && runningType == 0) runningType = 17;
    }
  }
  for (const std::string& notice : backupNotices_.Update(runningType, monitorData_->lastBackupLogEntry.get())) {
    Notify(notice.c_str(), notice.c_str());
  }
}

// Holds the data's lock throughout, as the functions called from here read the reports without
// taking it. The lock is recursive, so a caller that already has it may call this too.
bool OVMFrame::UpdateActivity() {
  std::lock_guard<std::recursive_mutex> hold(monitorData_->lock);
  // Comes before the test for a visible window, so that backups are announced while the window is
  // in the tray.
  NotifyBackups();
  if (!IsShown()) return monitorData_->isActive;
  std::vector<OVMActiveOperationPanel*> left;
  for (wxSizerItem* item : activitySizer_->GetChildren()) {
    if (auto* panel = dynamic_cast<OVMActiveOperationPanel*>(item->GetSizer())) left.push_back(panel);
  }
  const bool wasRunning = backupRunning_;
  const int wasType = runningBackupType_;
  // Cleared here and set again by each running backup that is found. The type is not cleared, so
  // it keeps the value of the last backup.
  backupRunning_ = false;
  bool changed = false;
  for (auto& pair : monitorData_->operationReports) {
    if (pair->activeReport) {
      UpdateActiveOperations(*pair->activeReport, pair->bucketID, left, monitorData_->isActive, changed);
    }
  }
  if (!cancelBackupItems_.empty()) {
    // Gathers the disks with a backup running now; a cancel entry is enabled only for these.
    std::vector<int> backingUp;
    for (auto& pair : monitorData_->operationReports) {
      if (!pair->activeReport) continue;
      for (OperationReportEntry* e = pair->activeReport->GetFirst(); e != nullptr;
           e = pair->activeReport->GetNext(e)) {
        if (e->opType == 17 || e->opType == 18 || e->opType == 28) backingUp.push_back(pair->bucketID);
      }
    }
    for (const auto& [id, bucketID] : cancelBackupItems_) {
      const bool runs = std::find(backingUp.begin(), backingUp.end(), bucketID) != backingUp.end();
      wxMenuItem* item = GetMenuBar() != nullptr ? GetMenuBar()->FindItem(id) : nullptr;
      if (item != nullptr && item->IsEnabled() != runs) item->Enable(runs);
    }
  }
  if (backupRunning_ != wasRunning || runningBackupType_ != wasType) {
    wxQueueEvent(this, new wxCommandEvent(EVT_OVM_REBUILD_TOOLBAR, kId));
  }
  for (OVMActiveOperationPanel* panel : left) {
    // The controls go first, as they belong to the parent window; Remove then deletes the sizer
    // that held the pointers to them.
    panel->DestroyControls();
    activitySizer_->Remove(panel);
    changed = true;
  }
  if (changed) {
    mainSizer_->Layout();
    frameSizer_->Layout();
  }
  UpdatePendingList();
  return monitorData_->isActive;
}

// Updates only the page on view. With no page selected the index is not found and nothing happens.
// The caller holds the data's lock.
void OVMFrame::UpdatePendingList() {
  if (pendingPanels_.empty()) return;
  const int page = pendingNotebook_ != nullptr ? pendingNotebook_->GetSelection() : 0;
  auto it = pendingPanels_.find(page);
  if (it == pendingPanels_.end()) return;
  OVMPendingOperationPanel* panel = it->second;
  // Tells the shared data which disk is on view, so this must follow the selected page.
  monitorData_->pendingReportBucketID = panel->bucketID();
  wxListBox* list = panel->listBox();
  std::vector<std::string> lines;
  for (unsigned i = 0; i < list->GetCount(); ++i) lines.emplace_back(list->GetString(i).utf8_str());
  // The list is filled again only when its lines differ; setting it on each pass would lose the
  // user's selection and scroll position.
  const std::vector<std::string> before = lines;
  MergePendingLines(lines, monitorData_->pendingOperationReport.get());
  // "Cancel All" has something to cancel only while the list holds a line.
  if (panel->cancelAllButton()->IsEnabled() != !lines.empty()) panel->cancelAllButton()->Enable(!lines.empty());
  if (lines == before) return;
  wxArrayString items;
  for (const std::string& line : lines) items.Add(wxString::FromUTF8(line));
  list->Set(items);
}

// Builds both texts under the lock and sets the labels after it, each only when its text has
// changed.
void OVMFrame::UpdateBackupInfoText() {
  std::string next;
  LastBackupText last;
  {
    std::lock_guard<std::recursive_mutex> hold(monitorData_->lock);
    next = NextBackupLabel(NextBackupPart(monitorData_->nextBackupJobSchedule,
                                          static_cast<const char*>(monitorData_->nextBackupJobName),
                                          monitorData_->serverTime, monitorData_->nextBackupJobTime));
    last = LastBackupPart(configuration_ != nullptr,
                          configuration_ ? configuration_->logDuration.GetValue() : 1,
                          monitorData_->lastBackupLogEntry.get(), monitorData_->serverTime);
  }
  lastBackupSuffix_ = last.suffix;
  const wxString nextLabel = wxString::FromUTF8(next);
  if (nextBackupText_->GetLabel() != nextLabel) nextBackupText_->SetLabel(nextLabel);
  const wxString lastLabel = wxString::FromUTF8(LastBackupLabel(last));
  if (lastBackupText_->GetLabel() != lastLabel) lastBackupText_->SetLabel(lastLabel);
}

// An error ErrorList does not accept is dropped entirely. An accepted one goes into the list, but
// the desktop notice follows only when TakeNotification allows it at this time, so the list can
// hold more errors than were announced.
void OVMFrame::AddException(int severity, const OVException& error, const std::string& text, bool fromMonitor) {
  if (!ErrorList::Accepts(error)) return;
  ErrorListEntry entry;
  entry.severity = severity;
  entry.error = error;
  entry.text = text;
  entry.fromMonitor = fromMonitor;
  errorBox_->AddItem(std::move(entry));
  if (!errorBox_->entries().TakeNotification(static_cast<int64>(std::time(nullptr)))) return;
  const ErrorNotice notice = ErrorList::NoticeFor(severity);
  if (OrvaneMonitorApp* app = GetMonitorApp()) app->notifier().Notify(notice.title, notice.message, notice.kind, 0);
}

void OVMFrame::ClearException(int id, bool fromMonitor) { errorBox_->RemoveByKey(id, fromMonitor); }

// Called when what the window shows is no longer valid. Closes an open dialog and names it in the
// error list, then empties the reports.
void OVMFrame::ResetMonitorData() {
  const wxString cancelled = CancelActiveModalDialog();
  if (!cancelled.empty()) {
    // Whatever the dialog was for was not done: the user should know.
    ErrorListEntry entry;
    entry.severity = 1;
    entry.text = std::string("\"") + static_cast<const char*>(cancelled.utf8_str()) +
                 "\" was closed without effect: the connection to the Orvane service was lost or taken over.";
    // The debug text keeps it too, with the rest of what happened.
    if (OrvaneMonitorApp* app = GetMonitorApp()) app->AppendDebugText((entry.text + "\n").c_str());
    errorBox_->AddItem(std::move(entry));
  }
  {
    std::lock_guard<std::recursive_mutex> hold(monitorData_->lock);
    monitorData_->operationReports.clear();
    monitorData_->pendingOperationReport.reset();
    monitorData_->isActive = false;
  }
  // With the reports empty no row finds its operation, so a visible window loses its rows at once.
  UpdateActivity();
}

// False only when the user cancels the question. That is asked only in standalone mode, with work
// in progress and without force. A second call gives true at once.
bool OVMFrame::PrepareToExit(bool force) {
  if (exiting_) return true;
  OrvaneMonitorApp* app = GetMonitorApp();
  if (backgroundActive_ && !force && app != nullptr &&
      app->session().mode.load() == MonitorSession::kModeStandalone) {
    const int answer = wxMessageBox(
        "There are some background operations still in progress. Are you sure you want to exit Orvane?\n\nNote: If "
        "you exit now, the operations will be restarted the next time you run Orvane.",
        "Warning! Background operations in progress", wxOK | wxCANCEL | wxCENTRE, this);
    if (answer == wxCANCEL) return false;
  }
  // Set before the dialog is closed: RunModalDialog tests it when its loop ends, to ask for the
  // exit again, and opens no further dialog.
  exiting_ = true;
  CancelActiveModalDialog();
  return true;
}

void OVMFrame::SaveStateAndRelease() {
  // Saves only once: with settings_ null a second call, such as the destructor's, writes nothing
  // and finds the rest already released.
  if (settings_ != nullptr) SaveWindowState(*settings_, "monitor", this);
  settings_ = nullptr;
  menuAssocs_.clear();
  configuration_.reset();
  startBackupPopup_.reset();
  startRestorePopup_.reset();
}
