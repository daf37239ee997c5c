// The main window's commands: the window's side of MonitorCommands (its
// host: the manager, the configuration, message boxes, popups and the
// desktop's opener) and the dialog factory of the flows, and the handlers
// that look up a command's disk and job and hand it on.
#include <memory>
#include <string>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/utils.h>

#include "backup/block/RestoreFileList.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/app/MonitorCommands.h"
#include "monitor/app/OVMFrame.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMAboutDialog.h"
#include "monitor/dialogs/OVMDebugDialog.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/dialogs/RestoreDialogOpeners.h"
#include "net/ProductIdentity.h"
#include "service/proxy/OVManagerProxy.h"

// Turns the window's menu, tool and link events into calls on one MonitorCommands object and gives
// that object its way back to the window. A disk's menu handler finds the disk and job by the
// event's item id, then calls Commands(), which builds the dialog factory, the host and the
// commands on first use. The factory's dialogs and the host's message boxes run through the
// frame's RunModalDialog. A backup search takes a longer path: its handler sends an event type out
// as a number, backupFileList gets that number back with the lists and queues the event, and the
// completion handler passes the lists to the same commands object.
wxDEFINE_EVENT(EVT_OVM_PREVIEW_SEARCH_COMPLETE, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_CLEANUP_SEARCH_COMPLETE, wxCommandEvent);

namespace {

// The maker's help pages unless the settings name another host.
constexpr const char kDefaultHelpHost[] = "https://www.orvane.com";
constexpr const char kHelpHostKey[] = "help.host";

// A finished backup search on its way from the service's event to the
// window's handler.
class SearchCompletion : public wxClientData {
 public:
  // The record owns both lists, so they are freed with it wherever it is dropped before a handler
  // moves them out.
  std::unique_ptr<BackupThreadSearchData> found;
  std::unique_ptr<DeletedFileList> deleted;
  int bucketID = 0;
  int backupJobID = 0;
};

// Takes the record back from the event that backupFileList filled. The cast is unchecked, so this
// may be called only for the two search events, whose client object is a SearchCompletion. An
// event without a client object gives a null result, which the callers test.
std::unique_ptr<SearchCompletion> TakeCompletion(wxCommandEvent& event) {
  std::unique_ptr<SearchCompletion> record(static_cast<SearchCompletion*>(event.GetClientObject()));
  // The returned pointer is now the sole owner. Leaving the address in the event would let later
  // code reach a record that has already been freed.
  event.SetClientObject(nullptr);
  return record;
}

}  // namespace

// ---- The dialogs --------------------------------------------------------------------

class FrameDialogFactory : public MonitorDialogFactory {
 public:
  explicit FrameDialogFactory(OVMFrame& frame) : frame_(frame) {}

  // Returns the dialog's result and writes the typed text to password in every case, also after a
  // cancel, so the caller must look at the result before using the text.
  int PromptConfigurePassword(std::string& password) override {
    auto* prompt = new PasswordPromptDialog(&frame_, wxID_ANY, "Password required to configure", wxDefaultPosition,
                                            wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox", true);
    const int result = frame_.RunModalDialog(prompt);
    // Must come after the modal run, when the text has been entered, and before Destroy, which
    // ends the use of the dialog. The std::string makes its own copy, since the UTF-8 buffer may
    // last only until the end of this statement.
    password = static_cast<const char*>(prompt->password.utf8_str());
    prompt->Destroy();
    return result;
  }

  // The configure dialog comes with its own work; until then it says so.
  class PendingConfigureDialog : public ConfigureDialog {
   public:
    explicit PendingConfigureDialog(OVMFrame& frame) : frame_(frame) {}
    int Run() override {
      NotAvailable(frame_, "The configure dialog is not available yet.");
      return kDialogCancel;
    }
    void PersistConfigChanges() override {}

   private:
    OVMFrame& frame_;
  };

  // The caller owns the dialog it gets. Both kinds of dialog are given this frame, so the frame
  // has to outlive them.
  std::unique_ptr<ConfigureDialog> CreateConfigureDialog(OVManagerProxy& manager, int itemKind, int bucketID,
                                                         int backupJobID) override {
    if (const ConfigureDialogMaker& maker = GetConfigureDialogMaker()) {
      return maker(&frame_, manager, itemKind, bucketID, backupJobID, Runner());
    }
    return std::make_unique<PendingConfigureDialog>(frame_);
  }

  // The choice comes back through diskChosen and vaultId, the dialog's result through the return
  // value.
  int ChooseRestoreSource(OVManagerProxy& manager, int bucketID, const VaultRecordList<BackupVaultInfo>& vaults,
                          bool diskHasFiles, const std::string& blockBackupGUID, bool& diskChosen,
                          std::string& vaultId) override {
    ServiceLossHandlers losses;
    // These callbacks let the dialog report a lost service to the session while it is open. They
    // look the application up when they run instead of capturing it, and do nothing if there is
    // none.
    losses.clientReplaced = [] {
      if (OrvaneMonitorApp* app = GetMonitorApp()) app->session().OnAnotherClientConnected();
    };
    losses.connectionLost = [] {
      if (OrvaneMonitorApp* app = GetMonitorApp()) app->session().PostServiceDisconnected(false);
    };
    return RunRestoreSourceDialog(&frame_, Runner(), manager, bucketID, vaults, diskHasFiles, blockBackupGUID,
                                  losses, diskChosen, vaultId);
  }

  int RunRestore(OVManagerProxy& manager, int bucketID, const std::string& vaultId,
                 std::unique_ptr<RestoreFileList>& files) override {
    return RunRestoreFilesDialog(&frame_, Runner(), manager, bucketID, vaultId, files);
  }

  int RunBackupPreview(const BackupThreadSearchData& found, const DeletedFileList& deleted) override {
    return RunBackupPreviewDialog(&frame_, Runner(), found, deleted);
  }

  int RunBackupCleanup(const DeletedFileList& deleted) override {
    return RunBackupCleanupDialog(&frame_, Runner(), deleted);
  }

  void RunAbout() override {
    OVMAboutDialog about(&frame_, wxID_ANY, "About Orvane", wxDefaultPosition, frame_.FromDIP(wxSize(300, 320)),
                         wxDEFAULT_DIALOG_STYLE, "dialogBox");
    frame_.RunModalDialog(&about);
  }

 private:
  // Gives dialogs that live elsewhere the frame's own modal run, so that CancelActiveModalDialog
  // can also end them. The lambda captures this factory, so a runner must not be used after the
  // factory is gone.
  ModalRunner Runner() {
    return [this](wxDialog* dialog) { return frame_.RunModalDialog(dialog); };
  }

  // Static, with the frame as a parameter, because the nested dialog class calls it without having
  // a factory object.
  static void NotAvailable(OVMFrame& frame, const char* text) {
    wxMessageDialog box(&frame, text, "Orvane", wxOK | wxICON_INFORMATION | wxCENTRE);
    frame.RunModalDialog(&box);
  }

  OVMFrame& frame_;
};

// ---- The window as the commands' host ---------------------------------------------------

class FrameCommandHost : public MonitorCommandHost {
 public:
  // Keeps references only: the frame and the factory must both outlive the host, which the member
  // order in CommandParts ensures for the factory.
  FrameCommandHost(OVMFrame& frame, MonitorDialogFactory& dialogs) : frame_(frame), dialogs_(dialogs) {}

  OVManagerProxy& Manager() override { return frame_.GetManager(); }
  // A borrowed pointer, null until the window has a configuration. UpdateForConfig can replace the
  // object behind it, so it should be fetched again rather than kept across calls.
  GlobalConfig* Configuration() override { return frame_.configuration_.get(); }
  MonitorDialogFactory& Dialogs() override { return dialogs_; }
  void RequestFastEventPolling() override {
    if (OrvaneMonitorApp* app = GetMonitorApp()) app->session().RequestFastEventPolling();
  }
  // Queued rather than called directly: a command may be running inside a tool's own event, and
  // the toolbar should not be rebuilt until that handler has returned. The queue takes ownership
  // of the event.
  void PostRebuildToolbar() override {
    wxQueueEvent(&frame_, new wxCommandEvent(EVT_OVM_REBUILD_TOOLBAR, OVMFrame::kId));
  }
  // The window keeps ownership of the popup. Without one, the request does nothing.
  void PopupStartBackup() override {
    if (frame_.startBackupPopup_) frame_.PopupMenu(frame_.startBackupPopup_.get());
  }
  void PopupStartRestore() override {
    if (frame_.startRestorePopup_) frame_.PopupMenu(frame_.startRestorePopup_.get());
  }

  // True means the user agreed: OK and Yes both count, while No or Cancel give false. For kYesNo,
  // pressing No returns wxID_NO, which matches neither test. Caption and text must be UTF-8.
  bool MessageBox(Box kind, const char* caption, const char* text) override {
    // Also the style for a kind that has no case below: a plain box with an OK button.
    long style = wxOK | wxCENTRE;
    switch (kind) {
      case Box::kOkCancelQuestion: style = wxOK | wxCANCEL | wxICON_QUESTION; break;
      case Box::kYesNo: style = wxYES_NO; break;
      case Box::kInformation: style = wxOK | wxICON_INFORMATION | wxCENTRE; break;
      case Box::kError: style = wxOK | wxICON_ERROR | wxCENTRE; break;
    }
    wxMessageDialog box(&frame_, wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
    const int result = frame_.RunModalDialog(&box);
    return result == wxID_OK || result == wxID_YES;
  }

  void ShowException(const OVException& error, const char* heading) override {
    ShowExceptionMessage(2, error, heading);
  }

  // Both go through the desktop's opener (xdg-open), which picks the
  // user's browser and file manager.
  bool OpenAddress(const std::string& address) override {
    return wxLaunchDefaultBrowser(wxString::FromUTF8(address));
  }
  bool OpenFolder(const std::string& path) override { return wxLaunchDefaultApplication(wxString::FromUTF8(path)); }

  // The default host serves two cases: a window made without settings, and settings that have no
  // entry under the key.
  std::string HelpHost() override {
    if (frame_.settings_ == nullptr) return kDefaultHelpHost;
    return static_cast<const char*>(frame_.settings_->GetString(kHelpHostKey, kDefaultHelpHost));
  }

  // Without an application nothing is cleared and no wizard runs. Otherwise the order matters: the
  // old configuration goes first, then the wizard runs, and the start-up flag is set last, after
  // the wizard call has returned.
  void ClearConfigAndRunSetup() override {
    OrvaneMonitorApp* app = GetMonitorApp();
    if (app == nullptr) return;
    static_cast<MonitorSessionUI*>(app)->ClearConfig();
    app->RunFirstTimeSetupWizard();
    // Start-up runs again once the service is online.
    app->session().startPending.store(true);
  }
  void RequestExit() override {
    if (OrvaneMonitorApp* app = GetMonitorApp()) app->RequestExit(true);
  }
  void RunFirstTimeSetupWizard() override {
    if (OrvaneMonitorApp* app = GetMonitorApp()) app->RunFirstTimeSetupWizard();
  }

 private:
  OVMFrame& frame_;
  MonitorDialogFactory& dialogs_;
};

// The member order is a rule. Members are built as declared, so the host receives a finished
// factory and the commands a finished host; destruction runs in reverse, so the commands go before
// the host and the factory they work through.
struct OVMFrame::CommandParts {
  explicit CommandParts(OVMFrame& frame) : dialogs(frame), host(frame, dialogs), commands(host) {}
  FrameDialogFactory dialogs;
  FrameCommandHost host;
  MonitorCommands commands;
};

// Defined here because CommandParts is complete only in this file. The header merely declares it,
// and a default deleter would need the full type wherever the window's destructor is compiled.
void OVMFrame::CommandPartsDeleter::operator()(CommandParts* parts) const { delete parts; }

// Builds the parts on the first call and returns the same object afterwards, so state kept in the
// commands lasts from one handler to the next. There is no lock: call it on the GUI thread.
MonitorCommands& OVMFrame::Commands() {
  if (!commandParts_) commandParts_.reset(new CommandParts(*this));
  return commandParts_->commands;
}

void OVMFrame::ShowConfiguration(int itemKind, int bucketID, int backupJobID) {
  Commands().ShowConfiguration(itemKind, bucketID, backupJobID);
}

void OVMFrame::ShowRestoreDialog(int bucketID) { Commands().ShowRestoreDialog(bucketID); }

void OVMFrame::CheckDriveMappingSettings(GlobalConfig& config) { Commands().CheckDriveMappingSettings(config); }

void OVMFrame::ForwardConfiguration(const GlobalConfig& config) {
  // Tests the parts directly instead of calling Commands(). If no command has been used yet, no
  // configure dialog can be open, so there is nothing to forward to and no reason to build the
  // parts.
  if (commandParts_) commandParts_->commands.ForwardConfiguration(config);
}

void OVMFrame::StopAllRunningBackups() { Commands().StopRunningBackups(0); }

// Both raw pointers go into the record before anything else is checked, so the early return for a
// foreign number frees the lists too. The caller must not touch them after the call in either
// case.
void OVMFrame::backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucketID, int backupJobID,
                              int notifyParameter) {
  auto record = std::make_unique<SearchCompletion>();
  record->found.reset(found);
  record->deleted.reset(deleted);
  record->bucketID = bucketID;
  record->backupJobID = backupJobID;
  // The number comes back from the service: only the two searches this
  // window starts become events, never any other event of the program.
  if (notifyParameter != EVT_OVM_PREVIEW_SEARCH_COMPLETE && notifyParameter != EVT_OVM_CLEANUP_SEARCH_COMPLETE) {
    return;
  }
  auto* event = new wxCommandEvent(static_cast<wxEventType>(notifyParameter), kId);
  // Ownership passes from the record's unique_ptr to the bare pointer in the event, and
  // TakeCompletion picks it up again in the handler.
  event->SetClientObject(record.release());
  // Queuing is allowed from any thread, and the handler then runs later on the GUI thread, where
  // the commands and dialogs belong.
  wxQueueEvent(this, event);
}

// ---- Handlers ------------------------------------------------------------------------

// The keys of the tools reach these handlers also while their tools are
// greyed out or not there: they then do nothing.
bool OVMFrame::ToolAvailable(int id) const {
  // The order of the tests matters: the toolbar may be null, and GetToolEnabled expects a tool
  // that exists, so FindById has to come before it.
  return toolBar_ != nullptr && toolBar_->FindById(id) != nullptr && toolBar_->GetToolEnabled(id);
}

void OVMFrame::OnToolbarStart(wxCommandEvent&) {
  if (ToolAvailable(kToolStart)) Commands().ToolbarStart(backupRunning_);
}

void OVMFrame::OnToolbarPause(wxCommandEvent&) {
  if (ToolAvailable(kToolPause)) Commands().ToolbarPause();
}

void OVMFrame::OnToolbarSyncPause(wxCommandEvent&) {
  if (ToolAvailable(kToolSync)) Commands().ToolbarSyncPause();
}

void OVMFrame::OnToolbarRestore(wxCommandEvent&) {
  if (ToolAvailable(kToolRestore)) Commands().ToolbarRestore();
}

void OVMFrame::OnToolbarConfigure(wxCommandEvent&) {
  // Events already queued, such as a toolbar rebuild, are handled before the dialog opens, and the
  // second call handles those queued while it was open without waiting for the next turn of the
  // event loop.
  wxTheApp->ProcessPendingEvents();
  ShowConfiguration(1, 0, 0);
  wxTheApp->ProcessPendingEvents();
}

void OVMFrame::OnMenuConfigure(wxCommandEvent&) { ShowConfiguration(1, 0, 0); }

void OVMFrame::OnMenuViewDebugLog(wxCommandEvent&) {
  if (GetMonitorApp() != nullptr) GetMonitorApp()->ShowDebugDialog();
}

void OVMFrame::OnMenuOnlineManual(wxCommandEvent&) { Commands().OpenManual(); }

void OVMFrame::OnMenuActivityReport(wxCommandEvent&) { Commands().OpenActivityReport(); }

void OVMFrame::OnMenuCheckConsistency(wxCommandEvent&) { Commands().CheckConsistency(); }

void OVMFrame::OnMenuAbout(wxCommandEvent&) { Commands().About(); }

void OVMFrame::OnCheckNow(wxCommandEvent&) { Commands().CheckOnlineStatus(); }

// Opens a window that is not modal, with a fixed explanation and, if an online check has failed,
// the report of the last failure.
void OVMFrame::OnOfflineClick(wxHyperlinkEvent&) {
  auto* window = new OVMDebugDialog(this, wxID_ANY, "Offline Mode", wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  // The handler keeps no pointer to the window after it returns, so the window has to see to its
  // own end when the user closes it.
  window->destroyOnClose = true;
  // Fetching the last error goes through the service and may throw. Showing the window is the last
  // step in the block, so a failure leaves no half-filled window on the screen.
  try {
    window->logText->AppendText(
        "Orvane is in offline mode due to failure to connect to the Internet.\nCheck your Internet connection and "
        "ensure that Orvane is not being blocked by a firewall or proxy.\nWhen your Internet connection is restored, "
        "Orvane will reconnect automatically within 60 seconds.\n\n");
    // An exception without a code: no online check has failed.
    std::unique_ptr<OVException> last = GetManager().CopyLastOnlineException();
    // A null result and an error with code 0 are treated alike: only the fixed text is shown.
    if (last && last->GetCode() != 0) {
      const CStr report = OVException::GetReportText(0, last.get(), "Failed to connect to the Internet");
      window->logText->AppendText(wxString::FromUTF8(static_cast<const char*>(report)));
    }
    window->Show();
  } catch (OVException& e) {
    MonitorCommands::ReportLogged(e, "OVMFrame::OnOfflineClick", "Error", 2);
    // The window was not shown, so no user will close it and it has to be destroyed here.
    window->Destroy();
  }
}

// The item id is the only link between a menu entry and its target. An entry recorded with
// bucketID 3 and backupJobID 7 leads to StartBackup(3, 7); an id that FindAssoc does not know is
// ignored.
void OVMFrame::OnStartBackup(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().StartBackup(assoc->bucketID, assoc->backupJobID);
}

void OVMFrame::OnCancelBackup(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().CancelBackup(assoc->bucketID, assoc->backupJobID);
}

void OVMFrame::OnMenuBackupPreview(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) {
    // The event type travels with the search as a plain number and returns as backupFileList's
    // notifyParameter, which decides the completion handler. Passing another number here would
    // make the result be dropped there.
    Commands().StartBackupPreview(assoc->bucketID, assoc->backupJobID, EVT_OVM_PREVIEW_SEARCH_COMPLETE);
  }
}

void OVMFrame::OnMenuBackupCleanup(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) {
    Commands().StartBackupCleanup(assoc->bucketID, assoc->backupJobID, EVT_OVM_CLEANUP_SEARCH_COMPLETE);
  }
}

void OVMFrame::OnMenuConfigureBackup(wxCommandEvent& event) {
  const MenuAssoc* assoc = FindAssoc(event.GetId());
  // Unlike the other disk commands, this one goes ahead for an unknown id, passing 0 for no
  // particular disk.
  Commands().ConfigureBackup(assoc != nullptr ? assoc->bucketID : 0);
}

void OVMFrame::OnMenuRestore(wxCommandEvent& event) {
  // From here on the disk commands use bucketID alone, so the job number in the association has no
  // effect on them.
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().Restore(assoc->bucketID);
}

void OVMFrame::OnMenuBackupGC(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().BackupGarbageCollection(assoc->bucketID);
}

void OVMFrame::OnMenuBackupOptimization(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().BackupOptimization(assoc->bucketID);
}

void OVMFrame::OnMenuOpenWebInterface(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().OpenWebInterface(assoc->bucketID);
}

void OVMFrame::OnMenuOpenNetworkDrive(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().OpenNetworkDrive(assoc->bucketID);
}

void OVMFrame::OnMenuRemapNetworkDrive(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().RemapNetworkDrive(assoc->bucketID);
}

void OVMFrame::OnMenuExpireCache(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().ExpireCache(assoc->bucketID);
}

void OVMFrame::OnMenuDeleteDirCache(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().DeleteDirCache(assoc->bucketID);
}

void OVMFrame::OnMenuDeleteFileCache(wxCommandEvent& event) {
  if (const MenuAssoc* assoc = FindAssoc(event.GetId())) Commands().DeleteFileCache(assoc->bucketID);
}

void OVMFrame::OnPreviewSearchComplete(wxCommandEvent& event) {
  std::unique_ptr<SearchCompletion> record = TakeCompletion(event);
  // Guards the uses below against an event that carries no record, which is then ignored.
  if (!record) return;
  // The lists are moved out, so the commands own them from here. The record itself lives until the
  // handler returns, which keeps the two ids readable during the call.
  Commands().OnPreviewSearchComplete(std::move(record->found), std::move(record->deleted), record->bucketID,
                                     record->backupJobID);
}

void OVMFrame::OnCleanupSearchComplete(wxCommandEvent& event) {
  std::unique_ptr<SearchCompletion> record = TakeCompletion(event);
  if (!record) return;
  // Only the lists are handed on; the disk and job in the record are not passed for a cleanup.
  Commands().OnCleanupSearchComplete(std::move(record->found), std::move(record->deleted));
}
