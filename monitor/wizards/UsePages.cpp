/*
 * Lets the user decide how the chosen online disks are used: as a backup target, a network drive
 * or a store for synced folders. Each settings page fills its controls from the wizard's
 * WizardBucket records in TransferDataToWindow and writes them back in TransferDataFromWindow,
 * where false refuses to leave the page. The backup pages work on one selected bucket, while the
 * pages for several disks walk through the wizard's bucket list and build a row or tab per disk.
 * ExistingBackupsPage chooses between new and continued backup, and BackupSchedulePage falls back
 * to new if neither was chosen. Nothing here mounts or uploads; the records carry the choices
 * onward.
 */
#include "monitor/wizards/UsePages.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "backup/selection/CommonFolderInfo.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/system/TamberUsers.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"
#include "monitor/dialogs/OVMBackupScheduleMiniPanel.h"
#include "monitor/dialogs/OVMBackupSelectionDialog.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/SyncFoldersMiniPanel.h"
#include "monitor/wizards/SetupPages.h"

namespace {

// The UTF-8 buffer is a temporary that dies at the end of this statement, so the function relies
// on CStr holding its own copy of the text.
CStr UseUtf8(const wxString& text) { return CStr(text.utf8_str().data()); }
// Gives null when the page runs in another kind of wizard. Callers must test for that, because
// restoreAfterSetup exists only in the first-time wizard.
OVMFirstTimeSetupWizard* OVMFirstTime(OVMSetupWizard* wizard) { return dynamic_cast<OVMFirstTimeSetupWizard*>(wizard); }
// Null becomes an empty string, so optional names can be passed directly. FromUTF8 also yields an
// empty string when the bytes are not valid UTF-8.
wxString UseWide(const char* text) { return wxString::FromUTF8(text != nullptr ? text : ""); }

// "Please contact Orvane support." when the wizard has no disk for backup.
void NoBackupBucket() {
  wxMessageBox("Please contact Orvane support.", "No Online Disk Available For Backup",
               wxOK | wxCENTRE | wxICON_INFORMATION, nullptr);
}

// A heading and a description under one id, for the option rows.
wxBoxSizer* OptionTexts(wxWindow* parent, int id, const char* heading, const char* description) {
  // Title and description share one id on purpose: the event table has one entry per option, so a
  // click reported by either text reaches the same handler case and selects the same radio button.
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* title = new OVStaticText(parent, id, heading);
  SetWizardFont(title, 0, wxFONTWEIGHT_BOLD, 0);
  column->Add(title);
  column->AddSpacer(parent->FromDIP(2));
  column->Add(CreateStaticText(parent, id, description, 0, 0, 550));
  return column;
}

// The last component of path; the root is "/".
CStr LastComponent(const CStr& path) {
  // Trailing slashes go first, or the part after the last slash would be empty: "/data/photos/"
  // becomes "/data/photos" and then "photos". The loop stops at one character, so "/" survives and
  // is returned as it is, as is a text without a slash.
  std::string text = static_cast<const char*>(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos || text.size() == 1) return CStr(text.c_str());
  return CStr(text.substr(slash + 1).c_str());
}

// stat follows symbolic links, so a link to a folder counts as a folder here. CheckMountPoint uses
// lstat instead because it must tell the two apart.
bool IsDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// path with "." and ".." components resolved and no trailing "/".
std::string Lexical(const std::string& path) {
  // Works on the text alone and never looks at the disk, so it also serves paths that do not exist
  // yet. Example: "/mnt/a/../disk/" collects mnt and a, drops a at "..", adds disk and gives
  // "/mnt/disk". Two spellings of one path thus compare equal.
  std::vector<std::string> parts;
  size_t start = 0;
  // The test is <= so that the last component is handled too. There end is set to the length,
  // start becomes length + 1 and the loop ends; with < alone, nothing but the empty piece after a
  // trailing slash would be lost.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/../mnt" gives "/mnt".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// True when inner is outer or lies below it.
bool IsSameOrInside(const std::string& inner, const std::string& outer) {
  // Both paths must already be in the form Lexical returns. The test for a slash after the common
  // prefix keeps siblings apart: "/mnt/disk2" starts with "/mnt/disk", but its next character is
  // "2", so it is not inside. The root needs its own case because it ends in the slash that the
  // test looks for.
  if (inner == outer) return true;
  if (outer == "/") return true;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

constexpr const char* kAntiVirusHeading = "Network Drives and Anti-Virus Software";
constexpr const char* kAntiVirusText =
    "To prevent excess network activity, make sure your anti-virus program is configured not to scan any Orvane "
    "network drives.";

void AddAntiVirusNote(wxWindow* page, wxBoxSizer* sizer) {
  sizer->AddSpacer(page->FromDIP(20));
  sizer->Add(CreateStaticText(page, wxID_ANY, kAntiVirusHeading, 8, wxFONTWEIGHT_BOLD, 600));
  sizer->AddSpacer(page->FromDIP(5));
  sizer->Add(CreateStaticText(page, wxID_ANY, kAntiVirusText, 8, 0, 600));
  sizer->AddSpacer(page->FromDIP(10));
}

// The rule of platform 1's volume names.
bool IsValidVolumeName(const std::string& text) {
  // The ranges are spelled out instead of using isalnum, so the result does not depend on the
  // locale and the bytes of a non-ASCII UTF-8 letter are refused. Empty text gives false; the
  // pages test for empty first, because they accept a blank name.
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return !text.empty();
}

constexpr const char* kVolumeNameText =
    "The volume name must contain only alphanumeric characters, dashes, underscores, and periods.";

}  // namespace

// ---- ExistingBackupsPage ----------------------------------------------------

wxBEGIN_EVENT_TABLE(ExistingBackupsPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, ExistingBackupsPage::OnWizardPageChanging)
  EVT_BUTTON(ExistingBackupsPage::kNewId, ExistingBackupsPage::OnOptionTextClicked)
  EVT_BUTTON(ExistingBackupsPage::kReplaceId, ExistingBackupsPage::OnOptionTextClicked)
  EVT_BUTTON(ExistingBackupsPage::kRestoreId, ExistingBackupsPage::OnOptionTextClicked)
wxEND_EVENT_TABLE()

ExistingBackupsPage::ExistingBackupsPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  // Calling a virtual method from the constructor runs the version of this class, even for an
  // object of a derived class. A subclass with more controls has to create them itself.
  CreateControls();
}

wxBitmapBundle ExistingBackupsPage::GetHeaderBitmap() { return WizardPicture("autobackup", 48); }

void ExistingBackupsPage::CreateControls() {
  // The base version runs first: contentSizer_ is used from the next line on and is not created
  // here.
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(
      CreateStaticText(this, wxID_ANY, "Orvane found existing computer backups on your account.", 8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(10));
  // Builds one radio button with its texts beside it and returns the text column, so the caller
  // can add further controls under the description, as the replace option does with its list. The
  // button is returned through the reference parameter.
  auto option = [this](wxRadioButton*& button, long style, int id, const char* heading, const char* text) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    // The label is empty because the visible heading is a separate text that can be bold. The
    // heading is still passed as the window name, which identifies the button.
    button = new wxRadioButton(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, style, wxDefaultValidator,
                               heading);
    row->Add(button);
    row->AddSpacer(FromDIP(5));
    wxBoxSizer* column = OptionTexts(this, id, heading, text);
    row->Add(column, 1);
    contentSizer_->Add(row, 0, wxEXPAND);
    return column;
  };
  // wxRB_GROUP on the first button only: it starts the group, and the two buttons created after it
  // with style 0 join it, so choosing one clears the others. Keep the three in this order without
  // another group between them.
  option(newBackup, wxRB_GROUP, kNewId, "Create a new computer backup",
         "Set up a backup for this computer, without affecting your other computer backups");
  contentSizer_->AddSpacer(FromDIP(10));
  wxBoxSizer* replaceColumn =
      option(replaceBackup, 0, kReplaceId, "Replace a computer backup",
             "If you have replaced an old computer with a new computer, or re-installed Orvane on a computer you "
             "have backed up before, select the computer you are replacing in the list below.  The old backup will "
             "be replaced by your new backup.  Any files that were backed up previously will not need to be backed "
             "up again.");
  replaceColumn->AddSpacer(FromDIP(5));
  // Read-only, so the selection is an entry of the list or none. It is also unsorted:
  // TransferDataToWindow remembers indexes while it is still appending, and sorting could shift
  // them.
  backups = new wxComboBox(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(250, -1)), 0, nullptr,
                           wxCB_READONLY | wxCB_DROPDOWN, wxDefaultValidator, "backups");
  replaceColumn->Add(backups);
  contentSizer_->AddSpacer(FromDIP(10));
  option(restoreBackup, 0, kRestoreId, "Restore a computer backup",
         "If you are installing Orvane to restore files from a backup, selecting this option will open the restore "
         "dialog after configuring the application, where you will be able to select the files to restore.");
}

bool ExistingBackupsPage::TransferDataToWindow() {
  // EnsureBackupBucket has to succeed before the selected bucket is asked for. Without a bucket
  // there is nothing to show, so the user is told and the transfer fails.
  WizardBucket* bucket = wizard_->EnsureBackupBucket() ? wizard_->GetSelectedBucket() : nullptr;
  if (bucket == nullptr) {
    NoBackupBucket();
    return false;
  }
  // The page can be shown again after going back, so old entries are removed before the list is
  // read anew.
  backups->Clear();
  int selected = -1;
  int noted = -1;
  if (BackupVaultInfoList* vaults = bucket->GetBackupVaults()) {
    for (BackupVaultInfo* vault = vaults->GetFirst(); vault != nullptr; vault = vaults->GetNext(vault)) {
      // The list entry only borrows the vault pointer. The bucket's vault list must stay alive as
      // long as this page may read the entry, which it does again in TransferDataFromWindow.
      const int index = backups->Append(UseWide(vault->computerName), vault);
      // The first vault is a provisional choice that a GUID match replaces. With vaults A, B and C
      // and B remembered, selected goes 0, then 1, and stays 1 at C.
      if (vault->backupGUID == bucket->continuedBackupGUID || index == 0) selected = index;
      // Keeps the first vault whose computer name equals the wizard's account name; later matches
      // are ignored because noted is no longer negative.
      if (noted < 0 && vault->computerName == wizard_->accountName) noted = index;
    }
  }
  if (selected >= 0) backups->SetSelection(selected);
  // With no decision stored, the page proposes one: continue the vault that matched by name, or
  // start a new backup if none did. A stored decision is left alone.
  if (!bucket->newBackup && !bucket->continueBackup) {
    if (noted < 0) {
      bucket->newBackup = true;
    } else {
      bucket->continueBackup = true;
      // Remembered at once, so that the page shown again keeps it.
      bucket->continuedBackupGUID = static_cast<BackupVaultInfo*>(backups->GetClientData(noted))->backupGUID;
      // Replaces the selection made above, so the list shows the vault whose GUID was just stored
      // and not simply the first one.
      backups->SetSelection(noted);
    }
  }
  newBackup->SetValue(bucket->newBackup);
  replaceBackup->SetValue(bucket->continueBackup);
  if (!bucket->newBackup && !bucket->continueBackup && OVMFirstTime(wizard_) != nullptr &&
      OVMFirstTime(wizard_)->restoreAfterSetup) {
    restoreBackup->SetValue(true);
  }
  return true;
}

bool ExistingBackupsPage::TransferDataFromWindow() {
  WizardBucket* bucket = wizard_->EnsureBackupBucket() ? wizard_->GetSelectedBucket() : nullptr;
  if (bucket == nullptr) return true;
  // The choices are cleared before the buttons are read, so a decision from an earlier visit
  // cannot remain beside the new one.
  bucket->newBackup = false;
  bucket->continueBackup = false;
  OVMFirstTimeSetupWizard* firstTime = OVMFirstTime(wizard_);
  if (firstTime != nullptr) firstTime->restoreAfterSetup = false;
  if (newBackup->GetValue()) {
    bucket->newBackup = true;
    // The old GUID goes as well. Otherwise a vault picked before the user changed to a new backup
    // would still be recorded as the one to continue.
    bucket->continuedBackupGUID = "";
  } else if (replaceBackup->GetValue()) {
    const int index = backups->GetSelection();
    // An empty list has no selection. Asking for client data at wxNOT_FOUND is not allowed, so the
    // index is tested first; then neither backup flag is set and the page can still be left.
    auto* vault = index == wxNOT_FOUND ? nullptr : static_cast<BackupVaultInfo*>(backups->GetClientData(index));
    if (vault != nullptr) {
      bucket->continueBackup = true;
      bucket->continuedBackupGUID = vault->backupGUID;
    }
  } else if (restoreBackup->GetValue() && firstTime != nullptr) {
    firstTime->restoreAfterSetup = true;
  }
  return true;
}

void ExistingBackupsPage::OnOptionTextClicked(wxCommandEvent& event) {
  // Makes a click on an option's texts work like a click on its button. SetValue(true) clears the
  // rest of the radio group by itself and sends no event.
  switch (event.GetId()) {
    case kNewId:
      newBackup->SetValue(true);
      break;
    case kReplaceId:
      replaceBackup->SetValue(true);
      break;
    case kRestoreId:
      restoreBackup->SetValue(true);
      break;
    default:
      break;
  }
}

// The empty body allows the page change, since nothing vetoes it. Because the event is not
// skipped, it also counts as handled here and does not travel on to the wizard window.
void ExistingBackupsPage::OnWizardPageChanging(wxWizardEvent&) {}

// ---- BackupSchedulePage -----------------------------------------------------

wxBEGIN_EVENT_TABLE(BackupSchedulePage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, BackupSchedulePage::OnWizardPageChanging)
  EVT_BUTTON(BackupSchedulePage::kOtherFoldersId, BackupSchedulePage::OnSelectOtherFolders)
wxEND_EVENT_TABLE()

BackupSchedulePage::BackupSchedulePage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  // Offered only what the monitor's own user sees as a folder.
  folderExists = [](const char* path) { return IsDirectory(path) && access(path, R_OK | X_OK) == 0; };
  CreateControls();
}

wxBitmapBundle BackupSchedulePage::GetHeaderBitmap() { return WizardPicture("clock", 48); }

void BackupSchedulePage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY,
                                      "Orvane will backup the files and folders you select automatically. Only new or "
                                      "changed files will be uploaded each time a backup runs.",
                                      8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(10));
  auto* scheduling = new wxStaticText(this, wxID_ANY, "Scheduling");
  SetWizardFont(scheduling, 0, wxFONTWEIGHT_BOLD, 0);
  contentSizer_->Add(scheduling);
  contentSizer_->AddSpacer(FromDIP(5));
  schedule = new OVMBackupScheduleMiniPanel(this, wxID_ANY);
  contentSizer_->Add(schedule, 0, wxEXPAND | wxRIGHT, FromDIP(10));
  contentSizer_->AddSpacer(FromDIP(10));
  auto* files = new wxStaticText(this, wxID_ANY, "Files to Backup");
  SetWizardFont(files, 0, wxFONTWEIGHT_BOLD, 0);
  contentSizer_->Add(files);
  contentSizer_->AddSpacer(FromDIP(5));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY,
                                      "Check the common folders below that you want to backup on this schedule.", 8, 0,
                                      590));
  contentSizer_->AddSpacer(FromDIP(5));
  // A virtual list stores no rows of its own and draws them on demand from the items. After a
  // change the code must therefore set the item count or call Refresh, as the methods below do.
  folders = new OVMBackupDirectoryListCtrl(this, kListId, wxDefaultPosition, wxDefaultSize,
                                           wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, wxDefaultValidator,
                                           "backupFolders");
  folders->AppendColumn("Folder", wxLIST_FORMAT_LEFT, FromDIP(256));
  folders->AppendColumn("Path", wxLIST_FORMAT_LEFT, FromDIP(256));
  folders->SetMinSize(FromDIP(wxSize(-1, 80)));
  folders->Bind(EVT_CHECKLIST_CHECK_CLICKED, &BackupSchedulePage::OnFolderChecked, this);
  // Proportion 1 gives the folder list the height that is left over; the minimum size of 80 keeps
  // it usable when there is little.
  contentSizer_->Add(folders, 1, wxEXPAND | wxRIGHT, FromDIP(10));
  contentSizer_->AddSpacer(FromDIP(5));
  contentSizer_->Add(new wxButton(this, kOtherFoldersId, "Select other folders..."));
  contentSizer_->AddSpacer(FromDIP(10));
}

bool BackupSchedulePage::TransferDataToWindow() {
  WizardBucket* bucket = wizard_->EnsureBackupBucket() ? wizard_->GetSelectedBucket() : nullptr;
  if (bucket == nullptr) {
    NoBackupBucket();
    return false;
  }
  // Without a job the controls keep their present content and the page still opens;
  // TransferDataFromWindow then stores nothing either.
  if (bucket->backupJob != nullptr) {
    schedule->SetSchedule(*bucket->backupJob);
    ReloadBackupDirectoryListCtrl();
  }
  return true;
}

void BackupSchedulePage::ReloadBackupDirectoryListCtrl() {
  folders->Clear();
  WizardBucket* bucket = wizard_->GetSelectedBucket();
  if (bucket == nullptr || bucket->backupJob == nullptr) return;
  auto& chosen = bucket->backupJob->backupDirectories;
  // The job's own folders come first and start checked (0). The list receives copies, so ticking
  // and clearing rows does not change the job until StoreCheckedFolders runs.
  for (BackupDirectoryConfig* folder = chosen.GetFirst(); folder != nullptr; folder = chosen.GetNext(folder)) {
    folders->AddDirectory(new BackupDirectoryConfig(*folder, true), LastComponent(folder->directoryName.GetValue()), 0);
  }
  try {
    std::unique_ptr<CommonFolderList> common = manager_->GetPlatformCommonFoldersList(GetCurrentUserSID());
    if (common != nullptr) {
      for (int i = 0; i < common->GetCount(); ++i) {
        const CommonFolderInfo* entry = common->GetAt(i);
        // Skips folders already listed. This depends on the job's folders having been added
        // before: in the other order a chosen common folder would appear unchecked. Common folders
        // start unchecked (1), so they are offers and join the job only when ticked.
        if (folders->ContainsPath(entry->path) || !folderExists(entry->path)) continue;
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.SetValue(entry->path);
        folders->AddDirectory(folder, entry->displayName, 1);
      }
    }
  } catch (OVException& e) {
    // The common folders are a convenience. If they cannot be read, the error is logged and the
    // rows added so far remain, because the count is set after this block.
    e.AddContext(__FILE__, __LINE__, "BackupSchedulePage::ReloadBackupDirectoryListCtrl");
    OV_REPORT_ERROR(3, 2, &e, "Error getting common folders");
  }
  folders->SetItemCount(folders->GetItems().GetCount());
  folders->Refresh();
}

void BackupSchedulePage::OnFolderChecked(wxListEvent& event) {
  BackupDirectoryItem* item = folders->GetItem(event);
  if (item == nullptr) return;
  // The flag has the reversed sense, 0 for checked and 1 for unchecked. Any other non-zero value
  // also counts as unchecked and turns to 0.
  item->unchecked = item->unchecked != 0 ? 0 : 1;
  folders->Refresh();
}

void BackupSchedulePage::StoreCheckedFolders(BackupJobConfig& job) {
  ConfigList<BackupDirectoryConfig> checked("backupDirectories");
  // The result is gathered in a local list before the job's own list is emptied. New copies are
  // then appended, so the job does not depend on entries of a list that ends with this method.
  folders->GetDirectories(checked);
  job.backupDirectories.RemoveAll(true);
  for (BackupDirectoryConfig* folder = checked.GetFirst(); folder != nullptr; folder = checked.GetNext(folder)) {
    job.backupDirectories.Append(new BackupDirectoryConfig(*folder, true));
  }
}

bool BackupSchedulePage::TransferDataFromWindow() {
  WizardBucket* bucket = wizard_->GetSelectedBucket();
  if (bucket == nullptr || bucket->backupJob == nullptr) return true;
  schedule->GetSchedule(*bucket->backupJob);
  StoreCheckedFolders(*bucket->backupJob);
  // Reaching this page means that a backup is wanted. If neither flag is set, for example because
  // replace was chosen with no vault in the list, it becomes a new backup.
  if (!bucket->newBackup && !bucket->continueBackup) bucket->newBackup = true;
  return true;
}

void BackupSchedulePage::OnSelectOtherFolders(wxCommandEvent&) {
  WizardBucket* bucket = wizard_->GetSelectedBucket();
  if (bucket == nullptr || bucket->backupJob == nullptr) return;
  BackupJobConfig& job = *bucket->backupJob;
  // Saves the current ticks first, so the dialog starts from what the user sees. It also means
  // that the ticks reach the job even if the dialog is cancelled.
  StoreCheckedFolders(job);
  // The selection dialog reads the disk that owns the job.
  auto owner = std::make_unique<BucketConfig>();
  OVManagerProxy* proxy = manager_->Proxy();
  if (proxy == nullptr) {
    wxMessageBox("An error occurred while preparing the backup configuration.  Please contact Orvane Support.",
                 "Configuration Error", wxOK | wxICON_ERROR, this);
    return;
  }
  // This temporary owner carries only the disk's id. The job must not point to it after this
  // method, since it is destroyed on return: SetOwner(nullptr) has to run on every path below this
  // point.
  owner->bucketID.SetValue(bucket->bucketID);
  job.SetOwner(owner.get());
  int result = wxID_CANCEL;
  // Declared outside the try block so that the result outlives the dialog that produced it.
  std::unique_ptr<BackupJobConfig> chosen;
  try {
    OVMBackupSelectionDialog dialog(this, wxID_ANY, "Select Local Files and Folders for Backup", wxDefaultPosition,
                                    FromDIP(wxSize(800, 600)), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    dialog.Init(proxy, &job);
    result = dialog.ShowModal();
    // The unique_ptr takes over the returned job and will delete it. After a cancel chosen stays
    // null and the job's selection is not replaced.
    if (result == wxID_OK) chosen.reset(dialog.GetBackupJobConfig());
  } catch (OVException& e) {
    // By the time this runs, unwinding has already destroyed the dialog that held a pointer to the
    // job, so the owner can be detached.
    job.SetOwner(nullptr);
    e.AddContext(__FILE__, __LINE__, "BackupSchedulePage::OnSelectOtherFolders");
    OV_REPORT_ERROR(3, 2, &e, "Configuration Error");
    wxMessageBox("An error occurred while preparing the backup configuration.  Please contact Orvane Support.",
                 "Configuration Error", wxOK | wxICON_ERROR, this);
    return;
  }
  job.SetOwner(nullptr);
  if (chosen != nullptr) {
    // Only the selection is taken over, then the result is released and the list rebuilt from the
    // job, so folders picked in the dialog appear as checked rows.
    job.TakeSelectionFrom(*chosen);
    chosen.reset();
    ReloadBackupDirectoryListCtrl();
  }
}

void BackupSchedulePage::OnWizardPageChanging(wxWizardEvent&) {}

// ---- NetworkDrivePage -------------------------------------------------------

wxBEGIN_EVENT_TABLE(NetworkDrivePage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, NetworkDrivePage::OnWizardPageChanging)
wxEND_EVENT_TABLE()

NetworkDrivePage::NetworkDrivePage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmapBundle NetworkDrivePage::GetHeaderBitmap() { return WizardPicture("nfs_unmount", 48); }

// Tries HOME, then the account entry of the real user id, then the root. An empty HOME counts as
// unset, or the default mount point would become "/orvane". NetworkDriveSeveralPage builds its
// presets from this too.
std::string NetworkDrivePage::HomeDirectory() {
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') return home;
  // The account's own home: a shared folder such as /tmp would let another
  // user plant the mount folder or a link in its place.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

bool NetworkDrivePage::IsValidMountText(const std::string& text) {
  // One or more "/" components; each is runs of [A-Za-z0-9.] joined first
  // by single "_" and then by single "-".
  if (text.empty() || text[0] != '/') return false;
  // Examples: "/mnt/my_disk-2" passes. "/mnt/a-b_c" fails, because an underscore follows a dash
  // within one component. "/mnt/my disk" fails at the space.
  size_t i = 0;
  auto isWord = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'; };
  while (i < text.size()) {
    if (text[i] != '/') return false;
    ++i;
    // Reset for each component, so a dash in one folder name does not forbid an underscore in the
    // next: "/a-b/c_d" is accepted.
    bool sawDash = false;
    for (;;) {
      const size_t start = i;
      while (i < text.size() && isWord(text[i])) ++i;
      // One test covers several cases, since each separator must be followed by a word: "/" alone,
      // a trailing slash, a double slash, "a__b" and "a-" all arrive here with nothing read. A "."
      // is a word character, so ".." passes, which is why CheckMountPoint compares paths through
      // Lexical.
      if (i == start) return false;
      if (i == text.size() || text[i] == '/') break;
      if (text[i] == '_') {
        if (sawDash) return false;
      } else if (text[i] == '-') {
        sawDash = true;
      } else {
        return false;
      }
      ++i;
    }
  }
  return true;
}

bool NetworkDrivePage::CheckMountPoint(const std::string& text, const std::vector<std::string>& others,
                                       std::string& caption, std::string& message) {
  // Empty text is accepted and means that no mount point was given. Checks run from cheap to
  // costly and stop at the first failure. caption and message are meaningful only when the result
  // is false; caption is already set before the first check, even if all of them pass.
  if (text.empty()) return true;
  caption = "Validation Error";
  if (!IsValidMountText(text)) {
    message = "The mount point must be fully-qualified path and must contain valid characters.";
    return false;
  }
  struct stat info;
  // lstat does not follow links, so a symbolic link is refused here even if it leads to a folder.
  // A path that does not exist passes this test.
  if (lstat(text.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    message = "The mount point exists but is not a directory. Choose a different mount point.";
    return false;
  }
  if (!IsDirectoryEmpty(text.c_str())) {
    message = "The mount point directory exists but already contains files. Choose a different mount point.";
    return false;
  }
  const std::string mine = Lexical(text);
  for (const std::string& other : others) {
    // Disks without a mount point, or with the drive disabled, occupy no path and cannot conflict.
    if (other.empty() || other == kDriveDisabled) continue;
    const std::string theirs = Lexical(other);
    if (mine == theirs) {
      caption = "Network Drive Name Conflict";
      message = "Each network drive must have a unique name.";
      return false;
    }
    // Tested in both directions, because either disk may be the outer one. With "/mnt/disk" here,
    // both "/mnt/disk/old" and "/mnt" on another disk are conflicts, while "/mnt/disk2" is not.
    if (IsSameOrInside(mine, theirs) || IsSameOrInside(theirs, mine)) {
      caption = "Network Drive Name Conflict";
      message = "A mount point cannot lie inside the mount point of another online disk. Choose a different mount "
                "point.";
      return false;
    }
  }
  return true;
}

void NetworkDrivePage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY,
                                      "Your online disk will be available as a network drive that you can copy files "
                                      "to just like a local drive.",
                                      8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(10));
  auto* settings = new wxStaticText(this, wxID_ANY, "Settings");
  SetWizardFont(settings, 0, wxFONTWEIGHT_BOLD, 0);
  contentSizer_->Add(settings);
  contentSizer_->AddSpacer(FromDIP(5));
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(5));
  // The service's platform decides the field: a volume name (1) or a mount
  // point (every other platform this service runs on).
  grid->Add(new wxStaticText(this, wxID_ANY, wizard_->platform == 1 ? "Network Drive Name:" : "Mount Point:"), 0,
            wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  driveName = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(250, -1)), 0, wxDefaultValidator,
                             "mountPoint");
  grid->Add(driveName, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxStaticText(this, wxID_ANY, "Maximum Cache Size:"), 0, wxALIGN_RIGHT | wxALIGN_TOP);
  auto* stack = new wxBoxSizer(wxVERTICAL);
  // The order is tied to other code: TransferDataToWindow selects by position in this array, and
  // TransferDataFromWindow reads the number in the text. Change all three together, along with the
  // count passed to the combo box.
  const wxString sizes[] = {"100 MB", "500 MB", "1 GB", "5 GB", "10 GB"};
  cacheSize = new wxComboBox(this, wxID_ANY, "5 GB", wxDefaultPosition, wxDefaultSize, 5, sizes, wxCB_READONLY,
                             wxDefaultValidator, "cacheSize");
  cacheSize->SetSelection(3);
  stack->Add(cacheSize);
  stack->Add(CreateStaticText(this, wxID_ANY,
                              "Orvane stores recently accessed files and directories in a local cache to minimize "
                              "network traffic.  You can determine how much space to use for this cache.",
                              8, 0, 400));
  grid->Add(stack);
  contentSizer_->Add(grid, 0, wxLEFT, FromDIP(16));
  AddAntiVirusNote(this, contentSizer_);
}

bool NetworkDrivePage::TransferDataToWindow() {
  WizardBucket* bucket = CurrentBucket();
  // A stored name wins, so the user's entry is kept when the page is shown again. Otherwise the
  // default is a plain name on a Mac and a folder elsewhere: a home of "/home/user" gives
  // "/home/user/orvane". A blank entry is stored as empty and so brings back the default.
  if (!bucket->driveLetter.IsEmpty()) {
    driveName->SetValue(UseWide(bucket->driveLetter));
  } else if (wizard_->macVersion != 0) {
    driveName->SetValue("Orvane");
  } else {
    driveName->SetValue(wxString::FromUTF8(HomeDirectory() + "/orvane"));
  }
  // The record counts in megabytes with 1 GB as 1000. A value that is not in the list, say 2000,
  // shows as "5 GB" and is then stored as 5000 when the page is left.
  int selection = 3;
  switch (bucket->cacheSize) {
    case 100: selection = 0; break;
    case 500: selection = 1; break;
    case 1000: selection = 2; break;
    case 10000: selection = 4; break;
    default: break;
  }
  cacheSize->SetSelection(selection);
  return true;
}

bool NetworkDrivePage::TransferDataFromWindow() {
  WizardBucket* bucket = CurrentBucket();
  const std::string text = static_cast<const char*>(UseUtf8(driveName->GetValue()));
  // Platform 1 needs only a valid volume name. The path checks further down apply to the other
  // platforms, where the same field holds a mount point.
  if (wizard_->platform == 1 && !text.empty() && !IsValidVolumeName(text)) {
    wxMessageBox(kVolumeNameText, "Validation Error", wxOK | wxICON_ERROR, this);
    return false;
  }
  if (wizard_->platform != 1) {
    std::vector<std::string> others;
    for (const auto& other : wizard_->Buckets()) {
      // The bucket being edited is left out; otherwise its own stored mount point would count as a
      // conflict when the user returns and changes nothing. Disks that want no network drive are
      // left out too.
      if (other.get() != bucket && other->WantsNetworkDrive()) others.emplace_back(other->driveLetter);
    }
    std::string caption;
    std::string message;
    if (!CheckMountPoint(text, others, caption, message)) {
      wxMessageBox(wxString::FromUTF8(message), wxString::FromUTF8(caption), wxOK | wxICON_ERROR, nullptr);
      return false;
    }
  }
  // Stored only after the checks have passed, so a refused entry leaves the record as it was.
  bucket->driveLetter = text.c_str();
  const wxString chosen = cacheSize->GetStringSelection();
  long number = 0;
  // Only the number before the space is read, and the unit is dropped. "1 GB" gives 1 and is
  // stored as 1000; "500 MB" gives 500. This works because no number occurs with both units. If
  // nothing can be read, number stays 0 and the default of 5000 applies.
  chosen.BeforeFirst(' ').ToLong(&number);
  switch (number) {
    case 1: bucket->cacheSize = 1000; break;
    case 10: bucket->cacheSize = 10000; break;
    case 100: bucket->cacheSize = 100; break;
    case 500: bucket->cacheSize = 500; break;
    default: bucket->cacheSize = 5000; break;
  }
  return true;
}

void NetworkDrivePage::OnWizardPageChanging(wxWizardEvent&) {}

// ---- NetworkDriveSeveralPage ------------------------------------------------

wxBEGIN_EVENT_TABLE(NetworkDriveSeveralPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, NetworkDriveSeveralPage::OnWizardPageChanging)
wxEND_EVENT_TABLE()

NetworkDriveSeveralPage::NetworkDriveSeveralPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmapBundle NetworkDriveSeveralPage::GetHeaderBitmap() { return WizardPicture("nfs_unmount", 48); }

void NetworkDriveSeveralPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY,
                                      "You have access to the following online disks.  You can access them as a "
                                      "network drive by selecting a drive letter for each disk.",
                                      8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(10));
  rowsPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "rowsPanel");
  contentSizer_->Add(rowsPanel, 0, wxEXPAND);
  AddAntiVirusNote(this, contentSizer_);
}

bool NetworkDriveSeveralPage::TransferDataToWindow() {
  // The rows are built from nothing at each showing, since the set of disks that want a network
  // drive may have changed. The new panel is completed first and then swapped for the old one.
  auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "rowsPanel");
  // The map holds plain pointers to text fields in the old panel, which is destroyed below. They
  // must not survive it.
  rows.clear();
  auto* grid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(5));
  grid->AddGrowableCol(1);
  for (const auto& bucket : wizard_->Buckets()) {
    if (!bucket->WantsNetworkDrive()) continue;
    grid->Add(new wxStaticText(panel, wxID_ANY, wizard_->platform == 1 ? "Network drive name:" : "Mount point:"), 0,
              wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    // The display name needs the disk's configuration; without one the bucket's own name stands
    // in.
    const CStr display = bucket->config != nullptr ? bucket->config->GetDisplayName() : bucket->name;
    wxString preset;
    if (!bucket->driveLetter.IsEmpty()) {
      preset = UseWide(bucket->driveLetter);
    } else if (wizard_->macVersion != 0) {
      preset = UseWide(display);
    } else {
      // The disk's name is part of the preset so that the rows start with different folders:
      // "/home/user/orvane-photos" and "/home/user/orvane-music".
      preset = wxString::FromUTF8(NetworkDrivePage::HomeDirectory() + "/orvane-" + static_cast<const char*>(display));
    }
    auto* field = new wxTextCtrl(panel, wxID_ANY, preset, wxDefaultPosition, FromDIP(wxSize(250, -1)), 0,
                                 wxDefaultValidator, "mountPoint");
    grid->Add(field, 0, wxEXPAND);
    auto* label = new wxBoxSizer(wxHORIZONTAL);
    label->Add(new wxStaticText(panel, wxID_ANY, "for "), 0, wxALIGN_CENTER_VERTICAL);
    auto* name = new wxStaticText(panel, wxID_ANY, UseWide(display));
    SetWizardFont(name, 0, wxFONTWEIGHT_BOLD, 0);
    label->Add(name, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    // Keyed by the bucket's name, not by the display name shown. TransferDataFromWindow looks the
    // field up with the same key.
    rows[static_cast<const char*>(bucket->name)].driveName = field;
  }
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(grid, 0, wxEXPAND | wxALL, FromDIP(10));
  panel->SetSizer(outer);
  // The swap comes before Destroy, while the sizer still holds the old panel; this way the new one
  // takes its exact place above the anti-virus note. Layout then gives it a size.
  contentSizer_->Replace(rowsPanel, panel);
  rowsPanel->Destroy();
  rowsPanel = panel;
  Layout();
  return true;
}

bool NetworkDriveSeveralPage::TransferDataFromWindow() {
  // Holds the names accepted so far in this pass. Comparing each row with the ones before it
  // covers every pair, and old values of rows further down do not get in the way.
  std::vector<std::string> taken;
  for (const auto& bucket : wizard_->Buckets()) {
    if (!bucket->WantsNetworkDrive()) continue;
    auto row = rows.find(static_cast<const char*>(bucket->name));
    // A row must exist for each disk that wants a drive. If the set of such disks changes after
    // the rows were built, this throws rather than leaving a disk without a checked name.
    if (row == rows.end()) OV_THROW(xAssertFailed, "driveControls != NULL");
    const std::string text = static_cast<const char*>(UseUtf8(row->second.driveName->GetValue()));
    if (wizard_->platform == 1 && !text.empty() && !IsValidVolumeName(text)) {
      wxMessageBox(kVolumeNameText, "Validation Error", wxOK | wxICON_ERROR, this);
      return false;
    }
    for (const std::string& before : taken) {
      // On platform 1 this exact comparison is the only test between disks. On the others it
      // catches equal texts early, and CheckMountPoint then finds different spellings and nested
      // folders.
      if (before == text) {
        wxMessageBox("Each network drive must have a unique name.", "Network Drive Name Conflict",
                     wxOK | wxICON_ERROR, this);
        return false;
      }
    }
    // The same checks as the single page: a mount point that is no folder,
    // holds files or lands inside another disk's would not mount, or would
    // mount on top of that disk.
    if (wizard_->platform != 1) {
      std::string caption;
      std::string message;
      if (!NetworkDrivePage::CheckMountPoint(text, taken, caption, message)) {
        wxMessageBox(wxString::FromUTF8(message), wxString::FromUTF8(caption), wxOK | wxICON_ERROR, this);
        return false;
      }
    }
    // Stored row by row: if the third disk is refused, the first two already have their new
    // values. The page stays open and the next attempt goes through the rows again.
    bucket->driveLetter = text.c_str();
    // Empty and disabled entries are not remembered, so several disks may be left without a drive
    // without being reported as duplicates.
    if (!text.empty() && text != kDriveDisabled) taken.push_back(text);
  }
  return true;
}

void NetworkDriveSeveralPage::OnWizardPageChanging(wxWizardEvent&) {}

// ---- SyncPage ---------------------------------------------------------------

namespace {

constexpr const char* kSyncIntro =
    "Add new sync folders or select existing ones.  Any existing sync folders on this online disk can be checked "
    "below to enable syncing to this computer.";

// The panel's listing of "/sync" failed: the configured folders are shown
// all the same, and the failure is only logged.
void InitSyncPanel(SyncFoldersMiniPanel* panel, WizardManager* manager, WizardBucket& bucket) {
  try {
    panel->Init(manager->Proxy(), bucket.bucketID, *bucket.syncFolders);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "InitSyncPanel");
    OV_REPORT_ERROR(3, 2, &e, "Error listing the sync folders of the online disk");
  }
}

}  // namespace

wxBEGIN_EVENT_TABLE(SyncPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, SyncPage::OnWizardPageChanging)
wxEND_EVENT_TABLE()

SyncPage::SyncPage(OVMSetupWizard* wizard, WizardManager* manager) : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmapBundle SyncPage::GetHeaderBitmap() { return WizardPicture("filesync", 48); }

void SyncPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY, kSyncIntro, 8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(5));
  panel = new SyncFoldersMiniPanel(this, kPanelId);
  contentSizer_->Add(panel, 1, wxEXPAND | wxRIGHT, FromDIP(10));
  contentSizer_->AddSpacer(FromDIP(10));
}

bool SyncPage::TransferDataToWindow() {
  // One panel serves the whole page, so it suits a wizard with a single syncing disk. With two,
  // the panel would be initialised twice and the same folders written to both; SyncSeveralPage
  // gives each disk its own panel.
  for (const auto& bucket : wizard_->Buckets()) {
    if (!bucket->WantsSync()) continue;
    if (bucket->config == nullptr) {
      wxMessageBox("Orvane encountered an error during setup; please contact Orvane Support for more information.",
                   "Unexpected Setup Error", wxOK | wxCENTRE | wxICON_INFORMATION, nullptr);
      return true;
    }
    InitSyncPanel(panel, manager_, *bucket);
  }
  return true;
}

bool SyncPage::TransferDataFromWindow() {
  if (panel == nullptr) OV_THROW(xAssertFailed, "syncFoldersMiniPanel != NULL");
  for (const auto& bucket : wizard_->Buckets()) {
    if (bucket->WantsSync()) panel->GetSyncFolders(*bucket->syncFolders);
  }
  return true;
}

void SyncPage::OnWizardPageChanging(wxWizardEvent&) {}

// ---- SyncSeveralPage --------------------------------------------------------

wxBEGIN_EVENT_TABLE(SyncSeveralPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, SyncSeveralPage::OnWizardPageChanging)
wxEND_EVENT_TABLE()

SyncSeveralPage::SyncSeveralPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmapBundle SyncSeveralPage::GetHeaderBitmap() { return WizardPicture("filesync", 48); }

void SyncSeveralPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY, kSyncIntro, 8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(5));
  notebook = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "syncTabs");
  contentSizer_->Add(notebook, 1, wxEXPAND | wxRIGHT, FromDIP(10));
  contentSizer_->AddSpacer(FromDIP(10));
}

bool SyncSeveralPage::TransferDataToWindow() {
  // As with the drive rows, a new notebook replaces the old one, so tabs of disks that no longer
  // sync disappear. Here the swap comes first and the tabs are added to the new notebook
  // afterwards.
  auto* fresh = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "syncTabs");
  contentSizer_->Replace(notebook, fresh);
  notebook->Destroy();
  notebook = fresh;
  for (const auto& bucket : wizard_->Buckets()) {
    if (!bucket->WantsSync()) continue;
    // The tab's title comes from the configuration, so a syncing disk must have one. A missing one
    // is an error that ends the transfer, where SyncPage shows a message.
    if (bucket->config == nullptr) OV_THROW(xAssertFailed, "bucket->bucketConfig != NULL");
    auto* tab = new wxPanel(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                            UseWide(bucket->config->GetDisplayName()));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The panels in the different tabs share one id. That is no conflict, because
    // TransferDataFromWindow searches inside one tab at a time.
    auto* panel = new SyncFoldersMiniPanel(tab, SyncPage::kPanelId);
    sizer->Add(panel, 1, wxEXPAND | wxALL, FromDIP(10));
    tab->SetSizer(sizer);
    notebook->AddPage(tab, UseWide(bucket->config->GetDisplayName()), false);
    InitSyncPanel(panel, manager_, *bucket);
  }
  Layout();
  return true;
}

bool SyncSeveralPage::TransferDataFromWindow() {
  for (size_t i = 0; i < notebook->GetPageCount(); ++i) {
    auto* panel = dynamic_cast<SyncFoldersMiniPanel*>(notebook->GetPage(i)->FindWindow(SyncPage::kPanelId));
    if (panel == nullptr) OV_THROW(xAssertFailed, "syncFoldersMiniPanel != NULL");
    for (const auto& bucket : wizard_->Buckets()) {
      // Matched by bucket id and not by position, because disks that do not sync have no tab. With
      // three disks of which only the second syncs, tab 0 belongs to the second bucket.
      if (bucket->WantsSync() && bucket->bucketID == panel->GetBucketID()) panel->GetSyncFolders(*bucket->syncFolders);
    }
  }
  return true;
}

void SyncSeveralPage::OnWizardPageChanging(wxWizardEvent&) {}

// ---- CompletePage -----------------------------------------------------------

CompletePage::CompletePage(OVMSetupWizard* wizard, WizardManager* manager, bool addBucketWizard)
    : OVMSetupWizardPage(wizard, manager), addBucketWizard_(addBucketWizard) {
  // addBucketWizard_ is set in the initialiser list and therefore has its value by now.
  // CreateControls reads it to choose the text, so the call must stay in the body.
  CreateControls();
}

wxBitmapBundle CompletePage::GetHeaderBitmap() { return WizardPicture("logo", 48); }

void CompletePage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(20));
  auto* grid = new wxFlexGridSizer(2, FromDIP(20), FromDIP(5));
  grid->Add(new wxStaticBitmap(this, wxID_ANY, WizardPicture("apply", 32)));
  auto* text = new wxStaticText(
      this, wxID_ANY,
      addBucketWizard_ ? "You have completed setting up this online disk. You can configure the network drive and "
                         "automatic backup features for this disk in the configuration dialog."
                       : "You have completed the initial setup for Orvane.  Your choices will be applied when you "
                         "click Finish.  You can use the configuration dialog to make additional changes.");
  // Wrap puts line breaks into the label as it is at this moment, so it has to follow the choice
  // of text. Setting another label later would need another call.
  text->Wrap(FromDIP(400));
  grid->Add(text);
  contentSizer_->Add(grid);
}
