/*
 * Builds the dialog's built-in pages for application options, account, network, bandwidth and file
 * sharing, and carries values between their controls and the dialog's copy of the configuration.
 * CreateControls makes the widgets, TransferDataToWindow fills them from the copy, and
 * TransferDataFromWindow writes them back. Some controls exist only in the advanced view or under
 * certain conditions, so the transfer methods test those pointers for null and leave the matching
 * settings alone. Where a control cannot show a stored value exactly, the page remembers what it
 * displayed and consults that before writing. The account list works differently: its buttons
 * change the copy at once and send it through the dialog's SendPageChanges.
 */
#include "monitor/configure/SettingsPages.h"

#include <sys/stat.h>
#include <dirent.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/SystemTime.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/dialogs/AmazonAccountDialog.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/wizards/NetworkTester.h"

namespace {

// Configuration text is taken as UTF-8. FromUTF8 gives an empty string for bytes that are not
// valid UTF-8, so such a value shows as a blank field.
wxString SettingsText(const CStr& text) { return wxString::FromUTF8(static_cast<const char*>(text)); }
// The way back from a control to the configuration. Text entered by the user must pass through
// here so that it is stored in the same encoding SettingsText reads.
CStr SettingsUtf8(const wxString& text) { return CStr(text.utf8_str()); }

wxStaticText* RightLabel(wxWindow* parent, const char* text) {
  return new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
}

// Two spacers fill one row of a two-column grid. In a grid with another number of columns they
// would shift every cell after them.
void EmptyRow(wxFlexGridSizer* grid, wxWindow* window) {
  grid->AddSpacer(window->FromDIP(10));
  grid->AddSpacer(window->FromDIP(10));
}

}  // namespace

// ---- Application settings ----------------------------------------------------------------

wxBEGIN_EVENT_TABLE(AppOptionsPanel, SettingsPanel)
  EVT_BUTTON(AppOptionsPanel::kBrowseId, AppOptionsPanel::OnBrowseCacheDirectory)
  EVT_BUTTON(AppOptionsPanel::kRemoveConfigurationId, AppOptionsPanel::OnRemoveConfiguration)
wxEND_EVENT_TABLE()

namespace {

// flags is compared and stored as a whole number, never bit by bit, so a stored value matches an
// entry only when it is exactly equal.
struct PromptChoice {
  const char* text;
  int flags;
};
// The combo box is filled in this order and its selection is used directly as an index here. The
// transfer methods count to 4, so a new entry needs those bounds changed too.
constexpr PromptChoice kPromptChoices[] = {
    {"None: No password prompts", 0},
    {"Low: Open Configuration", 14},
    {"Medium: Monitor Startup", 23},
    {"High: Service Startup", 51},
};

struct LogChoice {
  const char* text;
  int days;
};
// The position in this table is the combo box selection. LogIndexOf and TransferDataFromWindow
// both use index 2 as the fallback, so "30 days" must stay third, and LogIndexOf's loop bound of 5
// must follow the table's size.
constexpr LogChoice kLogChoices[] = {
    {"(Disabled)", 0}, {"7 days", 7}, {"30 days", 30}, {"1 year", 365}, {"Forever", 2147483647},
};

// Finds the entry to display for a stored duration. For example 365 gives index 3, while 90
// matches nothing and gives 2, the same as 30 itself.
int LogIndexOf(int days) {
  for (int i = 0; i < 5; ++i) {
    if (kLogChoices[i].days == days && days != 30) return i;
  }
  return 2;  // "30 days" stands for every other value
}

// A portableMode function in the settings takes precedence. The marker file in the program
// directory is looked for only when no such function is set.
bool PortableMode() {
  if (GetConfigureSettings().portableMode) return GetConfigureSettings().portableMode();
  return FileExistsInProgramDirectory("orvaneusb.txt");
}

}  // namespace

// Outside the advanced view only the computer name and the password prompt are made. The other
// control pointers are what the transfer methods test for null.
void AppOptionsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, FromDIP(5), FromDIP(5));
  grid->AddGrowableCol(1);

  grid->Add(RightLabel(this, "Computer Name:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  computerName = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                "computerName");
  computerName->SetMinSize(FromDIP(wxSize(200, -1)));
  grid->Add(computerName, 0, wxEXPAND);
  EmptyRow(grid, this);

  grid->Add(RightLabel(this, "Password prompt:"), 0, wxALIGN_RIGHT | wxTOP, FromDIP(2));
  auto* prompt = new wxBoxSizer(wxVERTICAL);
  passwordPrompt = new wxComboBox(this, wxID_ANY, "None: No password prompts", wxDefaultPosition, wxDefaultSize, 0,
                                  nullptr, wxCB_READONLY, wxDefaultValidator, "passwordPrompt");
  for (const PromptChoice& choice : kPromptChoices) passwordPrompt->Append(choice.text);
  prompt->Add(passwordPrompt, 0, wxEXPAND);
  auto* link = new wxHyperLink(this, wxID_ANY, "More information on application security levels",
                               wxString::FromUTF8(GetConfigureSettings().helpHost + "/redir.ashx?urlindex=securitylevels"));
  SetControlFont(link, 8, 0, 0);
  prompt->Add(link, 0);
  grid->Add(prompt, 0, wxEXPAND);

  // A page without a dialog gets the basic view.
  if (dialog != nullptr && dialog->advanced) {
    grid->Add(RightLabel(this, "Keep Activity Log:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    activityLog = new wxComboBox(this, wxID_ANY, "30 days", wxDefaultPosition, wxDefaultSize, 0, nullptr,
                                 wxCB_READONLY, wxDefaultValidator, "activityLog");
    for (const LogChoice& choice : kLogChoices) activityLog->Append(choice.text);
    grid->Add(activityLog, 0, wxEXPAND);
    EmptyRow(grid, this);

    grid->Add(RightLabel(this, "Cache Directory:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    auto* cacheRow = new wxBoxSizer(wxHORIZONTAL);
    cacheDirectory = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0,
                                    OVMPathValidator(2, nullptr), "cacheDirectory");
    cacheRow->Add(cacheDirectory, 1, wxALIGN_CENTER_VERTICAL);
    cacheRow->AddSpacer(FromDIP(5));
    cacheRow->Add(new wxButton(this, kBrowseId, "Browse..."), 0);
    grid->Add(cacheRow, 0, wxEXPAND);
    // An empty cell under the label keeps the help text in the second column, below the control it
    // explains.
    grid->AddSpacer(0);
    grid->Add(CreateStaticText(this, wxID_ANY,
                               "Copies of recently accessed files are stored in this directory so that they don't "
                               "need to be downloaded again. You can change the location to a different drive with "
                               "more space if desired.",
                               8, 0, 350),
              0);
    EmptyRow(grid, this);

    // In portable mode the check box is not made, so enableSyncOverlays passes through this page
    // unchanged.
    if (!PortableMode()) {
      grid->Add(RightLabel(this, "Enable sync icon overlays:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
      syncOverlays = new wxCheckBox(this, kOverlaysId, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                    "syncOverlays");
      grid->Add(syncOverlays, 0);
      EmptyRow(grid, this);
    }

    grid->Add(RightLabel(this, "Remove Configuration:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxButton(this, kRemoveConfigurationId, "Remove Configuration"), 0);
    grid->AddSpacer(0);
    grid->Add(CreateStaticText(this, wxID_ANY,
                               "Removing the configuration will remove all of your Orvane configuration settings "
                               "from this computer and run the First Time Setup Wizard.",
                               8, 0, 350),
              0);
  }
  column->Add(grid, 0, wxEXPAND);
  if (dialog != nullptr && dialog->advanced) {
    column->AddSpacer(FromDIP(10));
    updateCheck = new wxCheckBox(this, wxID_ANY, "Check for updates automatically");
    column->Add(updateCheck, 0);
    int platform = 0;
    // Asking for the platform can throw. A failure counts as platform 0, so the page still opens
    // and only goes without the libnotify box.
    try {
      platform = dialog->manager != nullptr ? dialog->manager->GetPlatform() : 0;
    } catch (OVException&) {
      platform = 0;
    }
    if (platform == 2) {
      column->AddSpacer(FromDIP(10));
      libnotify = new wxCheckBox(this, wxID_ANY, "Enable notifications through libnotify");
      column->Add(libnotify, 0);
    }
  }
  contentSizer->Add(column, 0, wxEXPAND);
}

// Fills the controls that were built. ChangeValue is used for text because, unlike SetValue, it
// sends no text event, so filling the page does not look like typing.
bool AppOptionsPanel::TransferDataToWindow() {
  if (cacheDirectory != nullptr) cacheDirectory->ChangeValue(SettingsText(globalConfig->cacheDirectory.GetValue()));
  if (activityLog != nullptr) {
    // The displayed index is recorded because several durations share one entry. A stored 90
    // appears as "30 days", and writing the selection back without asking shownLog_ would turn it
    // into 30 just by visiting the page.
    shownLog_.index = LogIndexOf(globalConfig->logDuration.GetValue());
    activityLog->SetSelection(shownLog_.index);
  }
  if (updateCheck != nullptr) updateCheck->SetValue(globalConfig->enableUpdateCheck.GetValue());
  if (syncOverlays != nullptr) syncOverlays->SetValue(globalConfig->enableSyncOverlays.GetValue());
  if (libnotify != nullptr) libnotify->SetValue(globalConfig->sendGrowlNotifications.GetValue());
  // Looks for an exact match among the four levels. A stored value such as 15 matches none of 0,
  // 14, 23 and 51, so promptIndex stays -1 and the box is left blank; TransferDataFromWindow then
  // writes nothing for it and the 15 survives.
  int promptIndex = -1;
  for (int i = 0; i < 4; ++i) {
    if (kPromptChoices[i].flags == globalConfig->securityFlags.GetValue()) {
      promptIndex = i;
      break;
    }
  }
  if (promptIndex >= 0) {
    passwordPrompt->SetSelection(promptIndex);
  } else {
    passwordPrompt->SetSelection(wxNOT_FOUND);
    passwordPrompt->ChangeValue("");
  }
  computerName->ChangeValue(SettingsText(globalConfig->computerName.GetValue()));
  return true;
}

// Without the cache field, as in the basic view, the base check alone decides.
bool AppOptionsPanel::Validate() {
  if (!SettingsPanel::Validate()) return false;
  if (cacheDirectory == nullptr) return true;
  // The cache lives where the service runs; a relative path would depend on
  // the service's working folder.
  const wxString text = cacheDirectory->GetValue();
  // "cache" is refused here and "/cache" passes. An empty field is refused as well, so in the
  // normal order of calls TransferDataFromWindow does not receive one.
  if (!text.StartsWith("/")) {
    wxMessageBox(wxString::Format("%s: Path must be absolute and begin with /", text), "Path Validation Error",
                 wxOK | wxICON_ERROR, this);
    // Focus moves only for a check that the user set off. During a quiet take the user may be busy
    // in another control, and the page must not pull them away from it.
    if (dialog == nullptr || !dialog->TakingDataQuietly()) cacheDirectory->SetFocus();
    return false;
  }
  return true;
}

// The cache directory is handled first because it is the only part that can refuse. Both refusals
// return before the first SetValue, so a failed take leaves the whole copy as it was.
bool AppOptionsPanel::TransferDataFromWindow() {
  if (cacheDirectory != nullptr) {
    std::string path = cacheDirectory->GetValue().utf8_string();
    // The stored path ends in a separator: "/var/cache" becomes "/var/cache/", and a text
    // containing a backslash gets a backslash instead. The comparisons with current below use this
    // completed form.
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) {
      path += path.find('\\') != std::string::npos ? "\\" : "/";
    }
    // The path in the copy before this take. It separates a directory the user has changed from
    // the one already in use, which is exempt from the quiet refusal and from the emptiness check.
    const std::string current = static_cast<const char*>(globalConfig->cacheDirectory.GetValue());
    struct stat info {};
    const bool exists = stat(path.c_str(), &info) == 0;
    // Taken for a change of the service's configuration, the text may be
    // half typed: a new folder is made only when the user leaves the page.
    if (!exists && path != current && dialog != nullptr && dialog->TakingDataQuietly()) return false;
    // mkdir creates only the last folder of the path, so a missing parent makes it fail. Mode 0700
    // gives access to the owner alone.
    if (!exists) mkdir(path.c_str(), 0700);  // a failure shows when the service uses it
    // Assumed empty until an entry is found, which also covers a folder that was just created.
    bool empty = true;
    if (DIR* folder = opendir(path.c_str())) {
      while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        // Directory listings contain these two names even when the folder holds nothing, so they
        // must not count as content.
        if (name != "." && name != "..") {
          empty = false;
          break;
        }
      }
      closedir(folder);
    }
    // Only a new choice has to be empty. The directory already in use normally holds cached files,
    // and refusing it would make the page impossible to leave.
    if (!empty && path != current) {
      wxMessageBox("The cache directory must be empty.  Please choose a different directory.",
                   "Invalid Cache Directory", wxOK, this);
      return false;
    }
    globalConfig->cacheDirectory.SetValue(path.c_str());
  }
  if (activityLog != nullptr) {
    const int index = activityLog->GetSelection();
    // Writes only when shownLog_ reports a different choice, which protects a duration the list
    // cannot show. A missing selection counts as index 2, "30 days".
    if (shownLog_.Touched(index)) globalConfig->logDuration.SetValue(kLogChoices[index < 0 ? 2 : index].days);
  }
  if (updateCheck != nullptr) globalConfig->enableUpdateCheck.SetValue(updateCheck->GetValue());
  if (syncOverlays != nullptr) globalConfig->enableSyncOverlays.SetValue(syncOverlays->GetValue());
  if (libnotify != nullptr) globalConfig->sendGrowlNotifications.SetValue(libnotify->GetValue());
  const int prompt = passwordPrompt->GetSelection();
  // A blank box gives -1 here, which keeps security flags that match none of the listed levels.
  if (prompt >= 0 && prompt < 4) globalConfig->securityFlags.SetValue(kPromptChoices[prompt].flags);
  globalConfig->computerName.SetValue(SettingsUtf8(computerName->GetValue()));
  return true;
}

// The chosen folder goes only into the text field. The checks for an absolute path and an empty
// folder run later, when the page's data are taken. The button and the field are built together,
// so cacheDirectory exists whenever this handler can run.
void AppOptionsPanel::OnBrowseCacheDirectory(wxCommandEvent&) {
  wxDirDialog chooser(this, "Select a directory to store the Orvane cache files", cacheDirectory->GetValue(),
                      wxDD_DEFAULT_STYLE | wxDD_NEW_DIR_BUTTON, wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
  if (chooser.ShowModal() == wxID_OK) cacheDirectory->SetValue(chooser.GetPath());
}

void AppOptionsPanel::OnRemoveConfiguration(wxCommandEvent&) {
  if (dialog != nullptr) dialog->Logout();
}

// ---- Account ------------------------------------------------------------------------------

AmazonAccountsListCtrl::AmazonAccountsListCtrl(GlobalConfig* globalConfig, wxWindow* parent, wxWindowID id,
                                               const wxPoint& position, const wxSize& size)
    : SortableListCtrl(parent, id, position, size, wxLC_REPORT | wxLC_VIRTUAL, "accountList"),
      globalConfig_(globalConfig) {
  sortState_.ascending = true;
  sortState_.sortColumn = 0;
  AppendColumn("Nickname", wxLIST_FORMAT_LEFT, FromDIP(189));
  AppendColumn("Access Key", wxLIST_FORMAT_LEFT, FromDIP(189));
}

// The control is virtual and asks for each cell's text as it draws. The row number is the position
// in amazonAccounts, and OnRemove and OnChange rely on the same equality, so rows must not be
// reordered without reordering that list. The range check covers drawing between a removal and the
// next SetItemCount, when the control still has the old number of rows.
wxString AmazonAccountsListCtrl::OnGetItemText(long item, long column) const {
  if (item < 0 || item >= static_cast<long>(globalConfig_->amazonAccounts.GetCount())) return "";
  ConfigAmazonAccount* account = globalConfig_->amazonAccounts.GetAt(static_cast<int>(item));
  if (account == nullptr) return "NULL account";
  return column == 0 ? SettingsText(account->nickname.GetValue()) : SettingsText(account->accessKey.GetValue());
}

// All rows share one attribute object owned by this control. The list control does not delete what
// it is given here.
wxItemAttr* AmazonAccountsListCtrl::OnGetItemAttr(long) const { return &attr_; }

wxBEGIN_EVENT_TABLE(AmazonAccountsMiniPanel, wxPanel)
  EVT_LIST_ITEM_SELECTED(AmazonAccountsMiniPanel::kListId, AmazonAccountsMiniPanel::OnSelectionChanged)
  EVT_LIST_ITEM_DESELECTED(AmazonAccountsMiniPanel::kListId, AmazonAccountsMiniPanel::OnSelectionChanged)
  EVT_BUTTON(AmazonAccountsMiniPanel::kAddId, AmazonAccountsMiniPanel::OnAdd)
  EVT_BUTTON(AmazonAccountsMiniPanel::kChangeId, AmazonAccountsMiniPanel::OnChange)
  EVT_BUTTON(AmazonAccountsMiniPanel::kRemoveId, AmazonAccountsMiniPanel::OnRemove)
wxEND_EVENT_TABLE()

AmazonAccountsMiniPanel::AmazonAccountsMiniPanel(wxWindow* parent, OVMConfigureDialog* dialog,
                                                 GlobalConfig* globalConfig)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"),
      globalConfig_(globalConfig),
      dialog_(dialog) {
  auto* box = new wxStaticBoxSizer(wxHORIZONTAL, this, "Amazon S3 Accounts");
  // The list and the buttons are children of the static box, as wxStaticBoxSizer expects of its
  // contents. Their events travel up from there to this panel's event table.
  list = new AmazonAccountsListCtrl(globalConfig, box->GetStaticBox(), kListId, wxDefaultPosition,
                                    FromDIP(wxSize(400, 100)));
  box->Add(list, 1, wxEXPAND | wxALL, FromDIP(5));
  auto* buttons = new wxBoxSizer(wxVERTICAL);
  buttons->Add(new wxButton(box->GetStaticBox(), kAddId, "Add..."), 0, wxEXPAND | wxBOTTOM, FromDIP(5));
  change_ = new wxButton(box->GetStaticBox(), kChangeId, "Change...");
  buttons->Add(change_, 0, wxEXPAND | wxBOTTOM, FromDIP(5));
  remove_ = new wxButton(box->GetStaticBox(), kRemoveId, "Remove");
  buttons->Add(remove_, 0, wxEXPAND);
  box->Add(buttons, 0, wxALL, FromDIP(5));
  // Nothing is selected at first. OnSelectionChanged enables both buttons once a row is.
  change_->Disable();
  remove_->Disable();
  SetSizer(box);
}

// A virtual list is given only its row count. The Refresh is needed as well, because an edited
// account changes the text without changing the count.
bool AmazonAccountsMiniPanel::TransferDataToWindow() {
  list->SetItemCount(globalConfig_->amazonAccounts.GetCount());
  list->Refresh();
  return true;
}

// Handles both selecting and deselecting by looking at the current count, so the order of the two
// events does not matter. Change is also enabled for several rows; OnChange answers that case with
// a message.
void AmazonAccountsMiniPanel::OnSelectionChanged(wxListEvent&) {
  const bool any = list->GetSelectedItemCount() > 0;
  change_->Enable(any);
  remove_->Enable(any);
}

// Builds the confirmation text. One account and no disks gives just "Are you sure you want to
// remove this account?"; two accounts and three disks gives "Removing these accounts will also
// remove 3 online disk configurations ..." followed by the question about "these accounts".
std::string BuildRemoveAccountsQuestion(int selected, int disks) {
  const std::string what = selected < 2 ? "this account" : "these accounts";
  const std::string question = "Are you sure you want to remove " + what + "?";
  if (disks == 0) return question;
  const std::string phrase =
      disks == 1 ? std::string("an online disk configuration and any backup job configurations for that disk")
                 : std::to_string(disks) + " online disk configurations and any backup job configurations for each disk";
  return "Removing " + what + " will also remove " + phrase + ". " + question;
}

// Works in two passes: it first collects the selected accounts and the disks with the same access
// key, then removes them after the user agrees. Removing during the first pass would shift the
// positions that GetAt and IsSelected share and disturb the walk with GetNext. Until the answer is
// Yes the copy is untouched.
void AmazonAccountsMiniPanel::OnRemove(wxCommandEvent&) {
  std::vector<ConfigAmazonAccount*> accounts;
  std::vector<BucketConfig*> disks;
  const int count = static_cast<int>(list->GetItemCount());
  for (int i = 0; i < count; ++i) {
    ConfigAmazonAccount* account = globalConfig_->amazonAccounts.GetAt(i);
    if (account == nullptr || !list->IsSelected(i)) continue;
    accounts.push_back(account);
    for (BucketConfig* disk = globalConfig_->buckets.GetFirst(); disk != nullptr;
         disk = globalConfig_->buckets.GetNext(disk)) {
      if (disk->accessKey.GetValue() == account->accessKey.GetValue()) disks.push_back(disk);
    }
  }
  const std::string question =
      BuildRemoveAccountsQuestion(list->GetSelectedItemCount(), static_cast<int>(disks.size()));
  if (wxMessageBox(wxString::FromUTF8(question), "Remove Account", wxYES_NO, this) != wxYES) return;
  // Remove only takes the record out of the list, so it is deleted here. That can happen at once
  // because tree items hold pointers to disks and jobs, not to accounts.
  for (ConfigAmazonAccount* account : accounts) {
    globalConfig_->amazonAccounts.Remove(account);
    delete account;
  }
  for (BucketConfig* disk : disks) {
    globalConfig_->buckets.Remove(disk);
    // The tree still points at the record until it is rebuilt.
    dialog_->KeepUntilClosed(disk);
  }
  // Naming tkAccount makes the dialog return to this page after a rebuild. This stays the last
  // step: the service's answer can replace the copy and retire this page, after which
  // globalConfig_ and the collected pointers must not be used.
  dialog_->SendPageChanges(tkAccount, 0, 0);
}

// Changes exactly one account. The selection is counted again here rather than relying on the
// button's state, and zero or several rows end with a message.
void AmazonAccountsMiniPanel::OnChange(wxCommandEvent&) {
  const int selected = list->GetSelectedItemCount();
  if (selected >= 2) {
    wxMessageBox("You can only change one account at a time.", "Change S3 Account", wxOK, this);
    return;
  }
  if (selected == 0) {
    wxMessageBox("No account is selected.", "Change S3 Account", wxOK, this);
    return;
  }
  ConfigAmazonAccount* account = globalConfig_->amazonAccounts.GetAt(static_cast<int>(list->GetFirstSelected()));
  if (account == nullptr) return;
  // The window's parent is the settings dialog, not this page, because a configuration change
  // arriving while it is open can retire the page. It is handed the account record of the copy
  // itself along with the copy's proxy settings.
  AddModifyAmazonAccountDialog edit(dialog_, account, dialog_->manager, &globalConfig_->proxyServer);
  if (edit.ShowModal() == wxID_OK) dialog_->SendPageChanges(tkAccount, 0, 0);
}

// Passes no account where OnChange passes the selected one. The new record joins the copy only
// after OK, and the copy is sent only when there is a record to add.
void AmazonAccountsMiniPanel::OnAdd(wxCommandEvent&) {
  AddModifyAmazonAccountDialog edit(dialog_, nullptr, dialog_->manager, &globalConfig_->proxyServer);
  if (edit.ShowModal() != wxID_OK) return;
  if (ConfigAmazonAccount* account = edit.GetAccount()) {
    globalConfig_->amazonAccounts.Append(account);
    dialog_->SendPageChanges(tkAccount, 0, 0);
  }
}

wxBEGIN_EVENT_TABLE(AccountPanel, SettingsPanel)
  EVT_BUTTON(AppOptionsPanel::kRemoveConfigurationId, AccountPanel::OnRemoveConfiguration)
wxEND_EVENT_TABLE()

void AccountPanel::CreateControls() {
  // The address label starts empty and is filled by TransferDataToWindow. The account list
  // receives the same dialog and the same copy as this page, so both work on one configuration.
  SettingsPanel::CreateControls();
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));
  grid->AddGrowableCol(1);
  grid->Add(RightLabel(this, "E-mail Address:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  loginName_ = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "loginName");
  grid->Add(loginName_, 0, wxALIGN_CENTER_VERTICAL);
  contentSizer->Add(grid, 0, wxEXPAND | wxALL, FromDIP(5));
  contentSizer->AddSpacer(FromDIP(10));
  accounts = new AmazonAccountsMiniPanel(this, dialog, globalConfig);
  contentSizer->Add(accounts, 0, wxEXPAND);
  if (dialog != nullptr && dialog->advanced) {
    contentSizer->AddSpacer(FromDIP(10));
    auto* remove = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));
    remove->Add(RightLabel(this, "Remove Configuration:"), 0, wxALIGN_RIGHT);
    auto* group = new wxBoxSizer(wxVERTICAL);
    // The id is the one the application page uses for its own button. Each page's event table
    // catches its own button, so the two do not interfere.
    group->Add(new wxButton(this, AppOptionsPanel::kRemoveConfigurationId, "Remove Configuration"), 0);
    group->AddSpacer(FromDIP(5));
    group->Add(CreateStaticText(this, wxID_ANY,
                                "Removing the configuration will remove all of your Orvane configuration settings "
                                "from this computer and run the First Time Setup Wizard.",
                                8, wxFONTWEIGHT_NORMAL, 350),
               0);
    remove->Add(group, 0);
    contentSizer->Add(remove, 0, wxEXPAND);
  }
}

bool AccountPanel::TransferDataToWindow() {
  loginName_->SetLabel(SettingsText(globalConfig->loginAccount.userName.GetValue()));
  return accounts->TransferDataToWindow();
}

// Adding and removing accounts changes the copy directly in the button handlers, so there is no
// typed input of this page to collect here.
bool AccountPanel::TransferDataFromWindow() { return accounts->TransferDataFromWindow(); }

void AccountPanel::OnRemoveConfiguration(wxCommandEvent&) {
  if (dialog != nullptr) dialog->Logout();
}

// ---- Network ------------------------------------------------------------------------------

namespace {
// The labels in display order. Each position must match the entry at the same position in
// kProxyTypes.
constexpr const char* kProxyChoices[] = {"HTTP/1.1", "HTTP/1.0", "SOCKS4", "SOCKS4A", "SOCKS5",
                                         "SOCKS5 (send hostnames)"};
// The stored type for each label. The order is not simply ascending: "SOCKS4A" at position 3 is
// stored as 4 and "SOCKS5" at position 4 as 3, so a selection must never be stored without this
// table.
constexpr int kProxyTypes[] = {0, 1, 2, 4, 3, 5};
}  // namespace

// Any index outside 0 to 5, including the -1 of an empty selection, gives -1.
int ProxyTypeOfChoice(int index) { return index >= 0 && index < 6 ? kProxyTypes[index] : -1; }

// The reverse of ProxyTypeOfChoice: type 3 gives position 4. An unknown type gives -1, which the
// page shows as a blank box.
int ChoiceOfProxyType(int type) {
  for (int i = 0; i < 6; ++i) {
    if (kProxyTypes[i] == type) return i;
  }
  return -1;
}

wxBEGIN_EVENT_TABLE(NetworkSettingsPanel, SettingsPanel)
  EVT_CHECKBOX(NetworkSettingsPanel::kProxyId, NetworkSettingsPanel::OnUseProxy)
  EVT_CHECKBOX(NetworkSettingsPanel::kLorvexId, NetworkSettingsPanel::OnUseLorvex)
  EVT_BUTTON(NetworkSettingsPanel::kVerifyId, NetworkSettingsPanel::OnVerifyProxy)
wxEND_EVENT_TABLE()

void NetworkSettingsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  if (dialog != nullptr && dialog->advanced) {
    // Adds an indented explanation below the option made just before it, so it has to be called
    // directly after that option is added to the sizer.
    auto note = [this](const char* text) {
      contentSizer->AddSpacer(FromDIP(5));
      contentSizer->Add(CreateStaticText(this, wxID_ANY, text, 8, wxFONTWEIGHT_NORMAL, 400), 0, wxLEFT, FromDIP(20));
    };
    useSSL = new wxCheckBox(this, wxID_ANY, "Connect using SSL (encrypts all network traffic)");
    contentSizer->Add(useSSL, 0);
    contentSizer->AddSpacer(FromDIP(10));
    largeWindows = new wxCheckBox(this, wxID_ANY, "Optimize performance for high bandwidth connection");
    contentSizer->Add(largeWindows, 0);
    note("This option, which enables large TCP window sizes, may increase performance if your upstream bandwidth "
         "is greater than 2mbps. You should not enable it on slower connections as it may reduce performance.");
    contentSizer->AddSpacer(FromDIP(10));
    useLorvex = new wxCheckBox(this, kLorvexId, "Use Lorvex for connection to Nimbox");
    contentSizer->Add(useLorvex, 0);
    note("Customers located in Quintrel datacenters with access to Lorvex can connect to Nimbox via Lorvex instead "
         "of their public network interface.");
    contentSizer->AddSpacer(FromDIP(30));
  }
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Proxy Server Configuration");
  box->SetMinSize(FromDIP(wxSize(400, -1)));
  useProxy = new wxCheckBox(box->GetStaticBox(), kProxyId, "Connect using a proxy server");
  box->Add(useProxy, 0, wxALL, FromDIP(5));
  // The proxy fields share a panel of their own so that a single Enable call switches them all
  // together with the check box.
  proxyPanel = new wxPanel(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                           "proxyPanel");
  auto* grid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(10));
  grid->AddGrowableCol(1);
  grid->Add(RightLabel(proxyPanel, "Proxy Server Type:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  proxyType = new wxComboBox(proxyPanel, wxID_ANY, "HTTP/1.1", wxDefaultPosition, wxDefaultSize, 0, nullptr,
                             wxCB_READONLY, wxDefaultValidator, "proxyType");
  for (const char* choice : kProxyChoices) proxyType->Append(choice);
  grid->Add(proxyType, 0, wxEXPAND);
  // The grid has three columns and this row needs only two. The empty cell keeps the next label
  // from landing in the third column.
  grid->AddSpacer(0);
  grid->Add(RightLabel(proxyPanel, "Hostname or IP:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  host = new wxTextCtrl(proxyPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "proxyHost");
  grid->Add(host, 0, wxEXPAND);
  grid->Add(new wxStaticText(proxyPanel, wxID_ANY, "(required)"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(RightLabel(proxyPanel, "Proxy Username:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  userName = new wxTextCtrl(proxyPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "proxyUser");
  grid->Add(userName, 0, wxEXPAND);
  grid->AddSpacer(0);
  grid->Add(RightLabel(proxyPanel, "Proxy Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  password = new wxTextCtrl(proxyPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                            wxDefaultValidator, "proxyPassword");
  grid->Add(password, 0, wxEXPAND);
  grid->Add(new wxButton(proxyPanel, kVerifyId, "Verify"), 0);
  proxyPanel->SetSizer(grid);
  box->Add(proxyPanel, 0, wxEXPAND | wxALL, FromDIP(5));
  contentSizer->Add(box, 0, wxEXPAND);
}

// Fills the page from the copy. An unknown proxy type leaves the box blank, and the recorded index
// of -1 keeps that blank from being taken for a choice later.
bool NetworkSettingsPanel::TransferDataToWindow() {
  if (useSSL != nullptr) useSSL->SetValue(globalConfig->useSSL.GetValue());
  if (largeWindows != nullptr) largeWindows->SetValue(globalConfig->largeWindows.GetValue());
  if (useLorvex != nullptr) useLorvex->SetValue(globalConfig->useLorvex.GetValue());
  const ConfigProxyServer& proxy = globalConfig->proxyServer;
  useProxy->SetValue(proxy.enabled.GetValue());
  host->ChangeValue(SettingsText(proxy.proxyServer.GetValue()));
  userName->ChangeValue(SettingsText(proxy.userName.GetValue()));
  password->ChangeValue(SettingsText(proxy.password.GetValue()));
  shownType_.index = ChoiceOfProxyType(proxy.proxyType.GetValue());
  proxyType->SetSelection(shownType_.index);
  if (shownType_.index < 0) proxyType->ChangeValue("");
  // Setting a check box from code sends no event, so OnUseProxy does not run and the panel's state
  // has to be set here.
  proxyPanel->Enable(useProxy->GetValue());
  return true;
}

// The server, user name and password are written even when the proxy is switched off, so switching
// it off does not lose them. OnVerifyProxy also calls this to bring the copy up to date before its
// test.
bool NetworkSettingsPanel::TransferDataFromWindow() {
  if (useSSL != nullptr) globalConfig->useSSL.SetValue(useSSL->GetValue());
  if (largeWindows != nullptr) globalConfig->largeWindows.SetValue(largeWindows->GetValue());
  if (useLorvex != nullptr) globalConfig->useLorvex.SetValue(useLorvex->GetValue());
  ConfigProxyServer& proxy = globalConfig->proxyServer;
  proxy.enabled.SetValue(useProxy->GetValue());
  proxy.proxyServer.SetValue(SettingsUtf8(host->GetValue()));
  proxy.userName.SetValue(SettingsUtf8(userName->GetValue()));
  proxy.password.SetValue(SettingsUtf8(password->GetValue()));
  const int choice = proxyType->GetSelection();
  // Writes only a real selection that differs from what was shown. Without the test for a negative
  // choice, a blank box would index before the start of kProxyTypes.
  if (shownType_.Touched(choice) && choice >= 0) proxy.proxyType.SetValue(static_cast<ProxyType>(kProxyTypes[choice]));
  return true;
}

void NetworkSettingsPanel::OnUseProxy(wxCommandEvent&) { proxyPanel->Enable(useProxy->GetValue()); }

// Tests the connection when the option is switched on; switching it off needs no test. The box
// stays checked only if the test ran and succeeded.
void NetworkSettingsPanel::OnUseLorvex(wxCommandEvent&) {
  if (!useLorvex->GetValue()) return;
  bool working = false;
  {
    // The progress window goes before any message: a message box runs an
    // event loop of its own, which the progress window must not outlive.
    wxProgressDialog progress("Checking Lorvex Connection", "Checking your connection to Lorvex...", 100, nullptr,
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    progress.Update(50);
    try {
      working = dialog->manager->TestLorvexConnection();
    } catch (OVException& e) {
      // A test that could not be made is a failed test: the box must not
      // stay checked as if it had passed.
      progress.Update(100);
      // SetValue sends no check box event, so this does not call the handler again.
      useLorvex->SetValue(false);
      e.AddContext(__FILE__, __LINE__, "NetworkSettingsPanel::OnUseLorvex");
      if (g_debugLevel > 2) {
        TDebugLogLock lock;
        ReportError(2, &e, "Lorvex Connection Test Failed");
      }
      // The caught exception ends with this block, but it can be shown only after the progress
      // window has gone. A clone in failure_ carries it out of the scope.
      failure_.reset(e.Clone());
    }
    progress.Update(100);
  }
  if (failure_) {
    // Moving the failure to a local leaves failure_ empty before the message runs its event loop.
    // Otherwise a later successful test would still find the old failure and report it.
    std::unique_ptr<OVException> failure = std::move(failure_);
    ShowExceptionMessage(2, *failure, "Lorvex Connection Test Failed");
    return;
  }
  // Reached only when the test itself ran and answered no. A test that threw has returned above,
  // so the user sees one message, not two.
  if (!working) {
    wxMessageBox("Unable to verify a working Lorvex connection. Please note that Quintrel Managed customers may "
                 "request connection to Lorvex from their Account Manager.",
                 "Lorvex Connection Test Failed", wxOK | wxCENTRE | wxICON_ERROR, this);
    useLorvex->SetValue(false);
  }
}

// The proxy URL is built from the copy, so the fields are written there first; otherwise the test
// would use the settings from before the user's typing. The values stay in the copy whatever the
// result, and this handler does not send them to the service.
void NetworkSettingsPanel::OnVerifyProxy(wxCommandEvent&) {
  TransferDataFromWindow();
  const CStr url = globalConfig->proxyServer.GetProxyURL();
  bool online = false;
  CStr details;
  {
    // The error text is taken while the tester still exists, and the tester is gone before a
    // message box opens. With no error reported, details stays empty.
    NetworkTester tester(url, dialog->manager);
    online = tester.Run();
    if (const OVException* error = tester.GetError()) details = error->GetChainText();
  }
  if (online) {
    wxMessageBox("Your proxy settings appear to be working correctly.", "Online Check Successful",
                 wxOK | wxCENTRE | wxICON_INFORMATION, this);
  } else {
    wxMessageBox(wxString("Sorry, we were not able to connect to the Internet with your current proxy settings.\n"
                          "Additional details: ") +
                     SettingsText(details),
                 "Online Check Failed", wxOK | wxCENTRE | wxICON_ERROR, this);
  }
}

// ---- Bandwidth ----------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(BandwidthLimitingPanel, SettingsPanel)
  EVT_CHECKBOX(BandwidthLimitingPanel::kUploadId, BandwidthLimitingPanel::OnUpdateControls)
  EVT_CHECKBOX(BandwidthLimitingPanel::kDownloadId, BandwidthLimitingPanel::OnUpdateControls)
  EVT_RADIOBUTTON(BandwidthLimitingPanel::kRadioId, BandwidthLimitingPanel::OnUpdateControls)
wxEND_EVENT_TABLE()

std::vector<wxString> HourChoices() {
  // Makes 24 labels in order from midnight, so a label's position is its hour. HourIndexOf and
  // Take depend on this when converting to and from minutes.
  std::vector<wxString> hours;
  for (int h = 0; h < 24; ++h) hours.push_back(SettingsText(FormatLocalTime(h, 0, 0, false)));
  return hours;
}

// Builds the same group of controls for either direction and stores them in d, so the two cannot
// drift apart. Both directions' check boxes and radio buttons lead to OnUpdateControls, which
// recalculates everything and need not know which one was clicked.
void BandwidthLimitingPanel::BuildDirection(Direction& d, bool isUpload) {
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, isUpload ? "Upload Bandwidth" : "Download Bandwidth");
  box->SetMinSize(FromDIP(wxSize(350, -1)));
  wxWindow* parent = box->GetStaticBox();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  d.enable = new wxCheckBox(parent, isUpload ? kUploadId : kDownloadId,
                            isUpload ? "Limit upload bandwidth to:" : "Limit download bandwidth to:");
  row->Add(d.enable, 0, wxALIGN_CENTER_VERTICAL);
  // The control accepts 10 to 200000, which may be narrower than what is stored; Show and Take
  // allow for that through shownRate.
  d.rate = new wxSpinCtrl(parent, wxID_ANY, "200", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 10, 200000, 200,
                          isUpload ? "uploadRate" : "downloadRate");
  row->Add(d.rate, 0, wxLEFT | wxRIGHT, FromDIP(5));
  row->Add(new wxStaticText(parent, wxID_ANY, "kbps"), 0, wxALIGN_CENTER_VERTICAL);
  box->Add(row, 0, wxALL, FromDIP(5));

  d.timePanel = new wxPanel(parent, wxID_ANY);
  auto* timeRow = new wxBoxSizer(wxHORIZONTAL);
  timeRow->Add(new wxStaticBitmap(d.timePanel, wxID_ANY, PageBitmap(isUpload ? "up" : "down")), 0,
               wxALIGN_CENTER_VERTICAL);
  auto* radios = new wxBoxSizer(wxVERTICAL);
  // wxRB_GROUP starts a new group, so this button and the next exclude each other without
  // affecting the pair of the other direction.
  d.always = new wxRadioButton(d.timePanel, kRadioId, "Enforce this limit all the time", wxDefaultPosition,
                               wxDefaultSize, wxRB_GROUP);
  radios->Add(d.always, 0);
  d.between = new wxRadioButton(d.timePanel, kRadioId, "Enforce this limit between the hours of:");
  radios->Add(d.between, 0);
  // The hours sit on an inner panel so that they can be disabled on their own while the radio
  // buttons stay usable.
  d.hourPanel = new wxPanel(d.timePanel, wxID_ANY);
  auto* hours = new wxBoxSizer(wxHORIZONTAL);
  wxArrayString choices;
  for (const wxString& hour : HourChoices()) choices.Add(hour);
  d.start = new wxComboBox(d.hourPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, choices, wxCB_READONLY,
                           wxDefaultValidator, isUpload ? "uploadStart" : "downloadStart");
  d.end = new wxComboBox(d.hourPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, choices, wxCB_READONLY,
                         wxDefaultValidator, isUpload ? "uploadEnd" : "downloadEnd");
  hours->Add(d.start, 0);
  hours->Add(new wxStaticText(d.hourPanel, wxID_ANY, "  and  "), 0, wxALIGN_CENTER_VERTICAL);
  hours->Add(d.end, 0);
  d.hourPanel->SetSizer(hours);
  radios->Add(d.hourPanel, 0, wxLEFT, FromDIP(20));
  timeRow->Add(radios, 0, wxLEFT, FromDIP(5));
  d.timePanel->SetSizer(timeRow);
  box->Add(d.timePanel, 0, wxLEFT | wxBOTTOM, FromDIP(10));
  contentSizer->Add(box, 0, wxBOTTOM, FromDIP(10));
}

void BandwidthLimitingPanel::CreateControls() {
  SettingsPanel::CreateControls();
  BuildDirection(upload, true);
  BuildDirection(download, false);
}

namespace {
// Turns minutes since midnight into a list position, dropping the part of the hour: 570 (09:30)
// gives 9. Only 0 to 1439 lies within a day, so 1440 or a negative value gives -1, which selects
// nothing.
int HourIndexOf(int minutes) { return minutes >= 0 && minutes <= 1439 ? minutes / 60 : -1; }
}  // namespace

void BandwidthLimitingPanel::Show(Direction& d, const ConfigRateLimit& limit) {
  d.enable->SetValue(limit.enableLimit.GetValue());
  d.rate->SetValue(limit.rateLimit.GetValue());
  // Read back from the control, not from the limit, because the control keeps to its own range. A
  // stored 5 appears as 10; with 10 remembered, Take sees no change and leaves the 5 in place.
  d.shownRate = d.rate->GetValue();
  (limit.limitTimeRange.GetValue() ? d.between : d.always)->SetValue(true);
  // The displayed hours are recorded because the minutes are lost on screen. A start of 570 shows
  // as hour 9, and writing that back unasked would change it to 540.
  d.shownStart.index = HourIndexOf(limit.startTime.GetValue());
  d.shownEnd.index = HourIndexOf(limit.endTime.GetValue());
  d.start->SetSelection(d.shownStart.index);
  d.end->SetSelection(d.shownEnd.index);
}

// The counterpart of Show, which must have run first to record the displayed values. The rate is
// written only if it differs from the one displayed, and an hour only if it was chosen anew, as
// minutes: hour 9 becomes 540.
void BandwidthLimitingPanel::Take(Direction& d, ConfigRateLimit& limit) {
  limit.enableLimit.SetValue(d.enable->GetValue());
  if (d.rate->GetValue() != d.shownRate) limit.rateLimit.SetValue(d.rate->GetValue());
  limit.limitTimeRange.SetValue(d.between->GetValue());
  const int start = d.start->GetSelection();
  const int end = d.end->GetSelection();
  if (d.shownStart.Touched(start) && start >= 0) limit.startTime.SetValue(start * 60);
  if (d.shownEnd.Touched(end) && end >= 0) limit.endTime.SetValue(end * 60);
}

bool BandwidthLimitingPanel::TransferDataToWindow() {
  Show(upload, globalConfig->uploadLimit);
  Show(download, globalConfig->downloadLimit);
  // Setting the controls from code sends no events, so the enabled states are brought into line
  // here.
  UpdateControls();
  return true;
}

bool BandwidthLimitingPanel::TransferDataFromWindow() {
  Take(upload, globalConfig->uploadLimit);
  Take(download, globalConfig->downloadLimit);
  return true;
}

// Derives every enabled state from the check boxes and radio buttons, so it can run at any time.
// The hour panel is set even while the limit is off: it lies inside timePanel, and a disabled
// parent disables it regardless of its own state.
void BandwidthLimitingPanel::UpdateControls() {
  for (Direction* d : {&upload, &download}) {
    const bool on = d->enable->GetValue();
    d->rate->Enable(on);
    d->timePanel->Enable(on);
    d->hourPanel->Enable(d->between->GetValue());
  }
}

// ---- File sharing -------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(FileSharingSettingsPanel, SettingsPanel)
  EVT_CHECKBOX(FileSharingSettingsPanel::kEnableId, FileSharingSettingsPanel::OnEnableSharing)
wxEND_EVENT_TABLE()

std::string FileSharingSettingsPanel::GetLinkURL() {
  // Without a configuration the address for an ordinary account is used.
  const bool sub = globalConfig != nullptr && globalConfig->subAccountFlag.GetValue();
  return GetConfigureSettings().accountHost + (sub ? "/redir.ashx?urlindex=5" : "/redir.ashx?urlindex=4");
}

void FileSharingSettingsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  // Kept apart from an empty shareable list so that the page can explain which is the case: no
  // disks at all, or disks that may not share.
  noDisks = globalConfig->buckets.GetCount() == 0;
  for (BucketConfig* bucket = globalConfig->buckets.GetFirst(); bucket != nullptr;
       bucket = globalConfig->buckets.GetNext(bucket)) {
    const int format = bucket->GetDiskFormat();
    // A disk is offered only when sharing is allowed and its format is neither 0 nor 1. Each entry
    // pairs the display name with the bucketID, and its position equals its position in the combo
    // box. The list is made once per page, so a later change to the disks shows only on a new
    // page.
    if (bucket->IsSharingAllowed() && format != 0 && format != 1) {
      shareable.emplace_back(static_cast<const char*>(GetDisplayNameFromBucketName(
                                 bucket->bucketName.GetValue(), nullptr, bucket->accountType.GetValue())),
                             bucket->bucketID.GetValue());
    }
  }
  messagePanel = new wxPanel(this, wxID_ANY);
  auto* texts = new wxBoxSizer(wxVERTICAL);
  noneAllowed = new wxStaticText(messagePanel, wxID_ANY, "None of your buckets are permitted to share files.");
  noneConfigured =
      new wxStaticText(messagePanel, wxID_ANY, "You must configure at least one bucket to enable file sharing.");
  texts->Add(noneAllowed, 0);
  texts->Add(noneConfigured, 0);
  texts->AddSpacer(FromDIP(10));
  messagePanel->SetSizer(texts);
  contentSizer->Add(messagePanel, 0, wxEXPAND);
  enable = new wxCheckBox(this, kEnableId, "Enable file sharing");
  contentSizer->Add(enable, 0);
  contentSizer->AddSpacer(FromDIP(10));
  // With nothing to share to, the combo box and its label are not made, and later code must allow
  // for disk and diskLabel being null.
  if (!shareable.empty()) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    diskLabel = new wxStaticText(this, wxID_ANY, "When sharing a local file, upload it to this online disk:");
    row->Add(diskLabel, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(FromDIP(5));
    disk = new wxComboBox(this, wxID_ANY, wxString::FromUTF8(shareable.front().first), wxDefaultPosition,
                          wxDefaultSize, 0, nullptr, wxCB_READONLY, wxDefaultValidator, "sharedDisk");
    for (const auto& entry : shareable) disk->Append(wxString::FromUTF8(entry.first));
    row->Add(disk, 0);
    contentSizer->Add(row, 0);
  }
  contentSizer->AddSpacer(FromDIP(10));
  auto* hyperlink = new wxHyperLink(this, wxID_ANY, wxString::FromUTF8(GetLinkText()), wxString::FromUTF8(GetLinkURL()));
  SetControlFont(hyperlink, 8, 0, 0);
  link = hyperlink;
  contentSizer->Add(link, 0);
}

bool FileSharingSettingsPanel::TransferDataToWindow() {
  if (!shareable.empty()) {
    messagePanel->Hide();
    Layout();
    enable->Show();
    disk->Show();
    diskLabel->Show();
    link->Show();
    enable->SetValue(globalConfig->publishConfig.publishActive.GetValue());
    disk->Enable(enable->GetValue());
    // The first entry is the default when the configured disk is not in the list, for example when
    // bucketID is 0 or that disk may no longer share. If sharing is on, taking the page then
    // stores the first entry's disk.
    int index = 0;
    for (size_t i = 0; i < shareable.size(); ++i) {
      if (shareable[i].second == globalConfig->publishConfig.bucketID.GetValue()) {
        index = static_cast<int>(i);
        break;
      }
    }
    disk->SetSelection(index);
  } else {
    messagePanel->Show();
    // Exactly one of the two explanations is visible.
    noneAllowed->Show(!noDisks);
    noneConfigured->Show(noDisks);
    Layout();
    enable->Hide();
    // Hiding the box does not clear it. Unchecked, it makes TransferDataFromWindow store sharing
    // as off with disk 0 instead of asking for a location the user has no means to give.
    enable->SetValue(false);
    if (diskLabel != nullptr) diskLabel->Hide();
    link->Hide();
  }
  return true;
}

bool FileSharingSettingsPanel::TransferDataFromWindow() {
  // A missing dialog or copy is a programming error, not bad input, so it throws before anything
  // is written instead of returning false.
  if (dialog == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "FileSharingSettingsPanel::TransferDataFromWindow",
                      "xAssertFailed", nullptr, "NULL != dlg");
  }
  if (dialog->globalConfig == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "FileSharingSettingsPanel::TransferDataFromWindow",
                      "xAssertFailed", nullptr, "NULL != dlg->globalConfig");
  }
  globalConfig->publishConfig.publishActive.SetValue(enable->GetValue());
  // The chosen entry's own disk: two disks may share a display name.
  int chosen = 0;
  // chosen stays 0, meaning no disk, when there is no combo box or no valid selection.
  if (disk != nullptr) {
    const int index = disk->GetSelection();
    if (index >= 0 && index < static_cast<int>(shareable.size())) chosen = shareable[index].second;
  }
  // Accepted when a disk is chosen or sharing is off. Disk 7 with sharing on stores 7; with
  // sharing off 0 is stored whatever the box shows. Only sharing switched on without a disk
  // reaches the message, and returning false keeps the user on the page.
  if (chosen != 0 || !enable->GetValue()) {
    globalConfig->publishConfig.bucketID.SetValue(enable->GetValue() ? chosen : 0);
    return true;
  }
  wxMessageBox("A location is needed to enable file sharing.", "File Sharing setting missing",
               wxOK | wxCENTRE | wxICON_ERROR, this);
  return false;
}

// Keeps the disk choice usable only while sharing is on, the same rule TransferDataToWindow
// applies when it fills the page.
void FileSharingSettingsPanel::OnEnableSharing(wxCommandEvent&) {
  if (disk != nullptr) disk->Enable(enable->GetValue());
}
