/*
 * Builds the controls with which a user chooses how one folder is backed up, and carries the
 * choices to and from a selection controller. The panel turns its radio buttons, combo box and
 * check box into an option code and a sub-folder flag, and one enabling rule keeps these controls
 * consistent after each change. Its advanced-options handler asks the host for the selected node,
 * reads that node's settings through the controller into a modal dialog, and writes them back
 * after OK. Failures of these controller calls are fetched from the host after the call. The
 * dialog must be initialised before it is filled, because its setters skip controls that do not
 * exist.
 */
#include "monitor/dialogs/OVMSelectionComponents.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "backup/selection/IBackupSelectionController.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "monitor/dialogs/BucketBrowser.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// A null text becomes an empty string, so callers need no test of their own.
wxString SelectionWx(const char* text) { return wxString::FromUTF8(text != nullptr ? text : ""); }
CStr SelectionUtf8(const wxString& text) { return CStr(static_cast<const char*>(text.utf8_str())); }

// The combo box lists the option codes in this order.
constexpr int kComboCodes[] = {2, 0, 1, 3};
// The index of code 3 in kComboCodes, and so of the last combo box text; it must move with them if
// the order changes.
constexpr int kPickedFilesEntry = 3;

// The reverse lookup of kComboCodes: code 0 gives entry 1, code 2 gives entry 0. A code without an
// entry, such as 4, gives -1.
int ComboEntryOfCode(int code) {
  for (int entry = 0; entry < 4; ++entry) {
    if (kComboCodes[entry] == code) return entry;
  }
  return -1;
}

// A failure a controller call only logged, shown as the window's service
// failures are.
void ShowControllerFailure(OVException& failure, const char* function, const char* heading) {
  // The context is added first so that the report and the box both get the failure with it. The
  // report depends on the debug level, the box does not.
  failure.AddContext(__FILE__, __LINE__, function);
  if (g_debugLevel > 2) ReportError(2, &failure, "%s", heading);
  ShowExceptionMessage(2, failure, heading);
}

// Puts line breaks between the lines only, so the text has none at its end and an empty array
// gives an empty text. SplitWildcardLines takes such a text apart again.
wxString JoinLines(const TamberStringArray& lines) {
  wxString text;
  for (int i = 0; i < lines.GetCount(); ++i) {
    if (i > 0) text += "\n";
    text += SelectionWx(*lines.GetAt(i));
  }
  return text;
}

}  // namespace

// Returns a new array that the caller owns. On platform 0 the text "a/b\r\n\r\nc" gives two
// entries, "a\b" and "c"; on another platform the first stays "a/b".
TamberStringArray* SplitWildcardLines(const CStr& text, int platform) {
  std::string lines(static_cast<const char*>(text), static_cast<size_t>(text.Len()));
  if (platform == 0) {
    for (char& c : lines) {
      if (c == '/') c = '\\';
    }
  }
  auto* wildcards = new TamberStringArray(50, 25);
  size_t start = 0;
  // The index runs one past the last character, so that a last line without a line break is added
  // too.
  for (size_t at = 0; at <= lines.size(); ++at) {
    if (at == lines.size() || lines[at] == '\r' || lines[at] == '\n') {
      // Empty lines are dropped. This also makes "\r\n" work as one break, since the gap between
      // its two characters is empty.
      if (at > start) wildcards->Add(CStr(lines.substr(start, at - start).c_str()));
      start = at + 1;
    }
  }
  return wildcards;
}

// Works on a copy, so the caller's path keeps its separators. The platform argument is fixed and
// does not follow the service's platform.
CStr NormalizeRemoteBackupPath(const CStr& path) {
  CStr fixed = path;
  // Any platform but 0 writes '/' separators.
  FixPathSeparators(fixed, 1, 2);
  return fixed;
}

// ---- OVMBackupAdvancedOptionsDialog ----

OVMBackupAdvancedOptionsDialog::OVMBackupAdvancedOptionsDialog(wxWindow* parent, wxWindowID id,
                                                               const wxString& title, const wxPoint& position,
                                                               const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {}

// The variant decides which controls exist; the others are not created, which is why the setters
// and getters test for null. Each call creates a new set of controls, so call it once, before any
// setter.
void OVMBackupAdvancedOptionsDialog::Init(OVManagerProxy* manager, int bucketID, int variant) {
  OV_ASSERT(manager != NULL);
  manager_ = manager;
  bucketID_ = bucketID;
  variant_ = variant;
  // The hints wrap at a width taken from the dialog's size at this moment: a width of 400 leaves
  // 360 for the text.
  const int wrap = GetSize().GetWidth() - 40;
  auto* top = new wxBoxSizer(wxVERTICAL);

  if (variant == kFileBackupFolder) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Remote Backup Path");
    auto* hint = new wxStaticText(box->GetStaticBox(), wxID_ANY,
                                  "Enter the remote path where Orvane will save this directory's backups.",
                                  wxDefaultPosition, wxDefaultSize, 0, "staticText");
    hint->Wrap(wrap);
    box->Add(hint, 0, wxBOTTOM, 5);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    remotePathText = new wxTextCtrl(box->GetStaticBox(), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    0, wxDefaultValidator, "text");
    browseButton = new wxButton(box->GetStaticBox(), kBrowseId, "Browse...", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "button");
    row->Add(remotePathText, 1, wxALIGN_CENTER_VERTICAL);
    row->Add(browseButton, 0, wxLEFT, 5);
    box->Add(row, 0, wxEXPAND);
    top->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    Bind(wxEVT_BUTTON, &OVMBackupAdvancedOptionsDialog::OnBrowse, this, kBrowseId);
  } else if (variant == kBlockBackupFolder) {
    top->AddSpacer(10);
    alwaysBackupCheck = new wxCheckBox(this, wxID_ANY, "Backup files with unchanged modification dates",
                                       wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check");
    top->Add(alwaysBackupCheck, 0, wxLEFT, 10);
  }

  // Each entry holds the address of a member pointer, so that the loop below can store the text
  // control it creates in the right member.
  struct WildcardBox {
    const char* caption;
    const char* hint;
    wxTextCtrl** text;
  };
  // These two boxes are built for each variant; only the folder hint's wording differs for a sync.
  const WildcardBox boxes[] = {
      {"Excluded Folder Wildcards",
       variant == kSyncFolder ? "Enter wildcard expressions, one per line, of subfolders to exclude from this sync."
                              : "Enter wildcard expressions, one per line, of subfolders to exclude from the backup.",
       &folderWildcardsText},
      {"Excluded File Wildcards", "Enter wildcard expressions, one per line, of files to exclude.",
       &fileWildcardsText},
  };
  for (const WildcardBox& entry : boxes) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, entry.caption);
    auto* hint = new wxStaticText(box->GetStaticBox(), wxID_ANY, entry.hint, wxDefaultPosition, wxDefaultSize, 0,
                                  "staticText");
    hint->Wrap(wrap);
    box->Add(hint, 0);
    *entry.text = new wxTextCtrl(box->GetStaticBox(), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE, wxDefaultValidator, "text");
    box->Add(*entry.text, 1, wxEXPAND | wxALL, 5);
    top->Add(box, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
  }

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  // The stock ids need no binding here: wxDialog closes itself on them, and ShowModal returns the
  // id its caller compares with wxID_OK.
  auto* ok = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  buttons->Add(ok, 0, wxALL, 5);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "button"),
               0, wxALL, 5);
  ok->SetDefault();
  top->Add(buttons, 0, wxEXPAND);
  SetSizer(top);
}

bool OVMBackupAdvancedOptionsDialog::Layout() {
  const bool done = wxDialog::Layout();
  // Layout also runs while the window is being realised, when the desktop
  // cannot take a focus change yet: the focus moves once events flow.
  if (browseButton != nullptr) {
    // Visibility is tested when the queued call runs, not when it is queued, because the dialog
    // may have been hidden in between.
    CallAfter([this] {
      if (browseButton->IsShownOnScreen()) browseButton->SetFocus();
    });
  }
  return done;
}

void OVMBackupAdvancedOptionsDialog::SetRemotePath(const char* path) {
  // ChangeValue, unlike SetValue, sends no text event, so filling the dialog does not look like
  // typing.
  if (remotePathText != nullptr) remotePathText->ChangeValue(SelectionWx(path));
}

// Gives the text as typed, or an empty path for a variant without the field. The separators are
// normalised by the caller.
CStr OVMBackupAdvancedOptionsDialog::GetRemotePath() const {
  return remotePathText != nullptr ? SelectionUtf8(remotePathText->GetValue()) : CStr();
}

void OVMBackupAdvancedOptionsDialog::SetExcludedFolderWildcards(const TamberStringArray& wildcards) {
  if (folderWildcardsText != nullptr) folderWildcardsText->ChangeValue(JoinLines(wildcards));
}

void OVMBackupAdvancedOptionsDialog::SetExcludedFileWildcards(const TamberStringArray& wildcards) {
  if (fileWildcardsText != nullptr) fileWildcardsText->ChangeValue(JoinLines(wildcards));
}

// Without a manager this is 0, the platform for which SplitWildcardLines turns '/' into '\\'.
int OVMBackupAdvancedOptionsDialog::Platform() const { return manager_ != nullptr ? manager_->GetPlatform() : 0; }

// The caller owns the result. It is an empty array rather than null when the control does not
// exist, so it can be dereferenced untested.
TamberStringArray* OVMBackupAdvancedOptionsDialog::GetExcludedFolderWildcards() const {
  if (folderWildcardsText == nullptr) return new TamberStringArray(50, 25);
  return SplitWildcardLines(SelectionUtf8(folderWildcardsText->GetValue()), Platform());
}

TamberStringArray* OVMBackupAdvancedOptionsDialog::GetExcludedFileWildcards() const {
  if (fileWildcardsText == nullptr) return new TamberStringArray(50, 25);
  return SplitWildcardLines(SelectionUtf8(fileWildcardsText->GetValue()), Platform());
}

void OVMBackupAdvancedOptionsDialog::SetAlwaysBackup(bool always) {
  if (alwaysBackupCheck != nullptr) alwaysBackupCheck->SetValue(always);
}

// False for the variants that have no such check box, as well as for an unchecked one.
bool OVMBackupAdvancedOptionsDialog::GetAlwaysBackup() const {
  return alwaysBackupCheck != nullptr && alwaysBackupCheck->GetValue();
}

// ---- BackupSelectionPanel ----

BackupSelectionPanel::BackupSelectionPanel(wxWindow* parent, IBackupSelectionController* controller,
                                           OVManagerProxy* manager, int bucketID, int backupJobType)
    : SelectionPanelBase(parent, controller),
      manager_(manager),
      bucketID_(bucketID),
      backupJobType_(backupJobType) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  // wxRB_GROUP starts the group and the second button joins it by lacking the flag, so setting one
  // clears the other. Both share one id, so a single binding hears both.
  doNotBackupRadio = new wxRadioButton(this, kBackupRadioId, "Do not backup this folder", wxDefaultPosition,
                                       wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "radioButton");
  top->Add(doNotBackupRadio, 0);
  top->AddSpacer(5);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  backupRadio = new wxRadioButton(this, kBackupRadioId, "Backup:", wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "radioButton");
  row->Add(backupRadio, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(5);
  // The texts must stand in the order of kComboCodes, since the selected index is translated
  // through that table. A fifth text would also need the bounds of 4 in ComboEntryOfCode and
  // GetBackupOption raised.
  const wxString entries[] = {"All the files in this folder", "Only certain types of files",
                              "All files, except certain types", "Only the files I select in this folder"};
  includeTypeCombo = new wxComboBox(this, kIncludeTypeComboId, entries[0], wxDefaultPosition, wxDefaultSize, 4,
                                    entries, wxCB_READONLY, wxDefaultValidator, "comboBox");
  includeTypeCombo->SetSelection(0);
  row->Add(includeTypeCombo, 0, wxALIGN_CENTER_VERTICAL);
  top->Add(row, 0);
  auto* indented = new wxBoxSizer(wxVERTICAL);
  indented->AddSpacer(5);
  subfoldersCheck = new wxCheckBox(this, kSubfoldersCheckId, "Backup files in sub-folders", wxDefaultPosition,
                                   wxDefaultSize, 0, wxDefaultValidator, "check");
  indented->Add(subfoldersCheck, 0);
  indented->AddSpacer(10);
  advancedButton = new wxButton(this, kAdvancedOptionsId, "Advanced Options...", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "button");
  indented->Add(advancedButton, 0);
  indented->AddSpacer(10);
  top->Add(indented, 0, wxLEFT, 20);
  SetSizer(top);

  Bind(wxEVT_RADIOBUTTON, &BackupSelectionPanel::OnOptionChanged, this, kBackupRadioId);
  Bind(wxEVT_COMBOBOX, &BackupSelectionPanel::OnOptionChanged, this, kIncludeTypeComboId);
  Bind(wxEVT_CHECKBOX, &BackupSelectionPanel::OnOptionChanged, this, kSubfoldersCheckId);
  Bind(wxEVT_BUTTON, &BackupSelectionPanel::OnAdvancedOptions, this, kAdvancedOptionsId);
}

// Code 4 selects "Do not backup" and leaves the combo box as it was; other codes select "Backup:".
// With code 2 and true, entry 0 is selected and the check box stays checked; with code 3 the
// enabling rule clears it again.
void BackupSelectionPanel::SetBackupOptions(int code, bool includeSubfolders) {
  if (code == 4) {
    doNotBackupRadio->SetValue(true);
  } else {
    backupRadio->SetValue(true);
    const int entry = ComboEntryOfCode(code);
    // A code that is not in the table keeps the current entry.
    if (entry >= 0) includeTypeCombo->SetSelection(entry);
  }
  subfoldersCheck->SetValue(includeSubfolders);
  // Setting the controls from code sends no events, so the rule has to be applied by hand. False
  // keeps the sub-folder value just set instead of replacing it with the default.
  ApplyEnablingRule(false);
}

// The inverse of SetBackupOptions: entry 2 under "Backup:" returns code 1. The radio button is
// asked first, because the combo box keeps its entry while disabled.
int BackupSelectionPanel::GetBackupOption() const {
  if (!backupRadio->GetValue()) return 4;
  const int entry = includeTypeCombo->GetSelection();
  // A combo box without a selection reports -1, which must not index the table; it counts as code
  // 4.
  return entry >= 0 && entry < 4 ? kComboCodes[entry] : 4;
}

bool BackupSelectionPanel::GetIncludeSubfolders() const { return subfoldersCheck->GetValue(); }

// Brings the dependent controls in line with the radio buttons and the combo box. It reads its
// input from the controls, so they must be set before the call.
void BackupSelectionPanel::ApplyEnablingRule(bool fromRadioButton) {
  const bool backing = backupRadio->GetValue();
  const bool pickedFiles = includeTypeCombo->GetSelection() == kPickedFilesEntry;
  includeTypeCombo->Enable(backing);
  advancedButton->Enable(backing);
  // A click on a radio button resets the check box: "Backup:" with entry 0 checks it, "Do not
  // backup" clears it. Other changes keep the user's choice, apart from the picked-files case
  // below.
  if (fromRadioButton) subfoldersCheck->SetValue(backing && !pickedFiles);
  // Files picked one by one are this folder's own: sub-folders never join.
  if (backing && pickedFiles) subfoldersCheck->SetValue(false);
  subfoldersCheck->Enable(backing && !pickedFiles);
  advancedButton->Show(!doNotBackupRadio->GetValue());
  Layout();
  // The button changes the panel's height: the column it stands in makes
  // room for it.
  InvalidateBestSize();
  if (wxWindow* parent = GetParent()) parent->Layout();
}

void BackupSelectionPanel::OnOptionChanged(wxCommandEvent& event) {
  // Only a radio button may reset the sub-folder check box. If its own click counted as one,
  // unchecking it would be undone at once.
  ApplyEnablingRule(event.GetEventType() == wxEVT_RADIOBUTTON);
  // The selection dialog sends the new option on.
  event.Skip();
}

// Null when the panel's parent does not implement the host interface; callers have to test for it.
BackupSelectionPanelHost* BackupSelectionPanel::Host() const {
  return dynamic_cast<BackupSelectionPanelHost*>(GetParent());
}

void BackupSelectionPanel::OnAdvancedOptions(wxCommandEvent&) {
  BackupSelectionPanelHost* host = Host();
  if (host == nullptr) return;
  const int node = host->GetSelectedNodeID();
  // A negative id means that there is no node whose options could be shown.
  if (node < 0) return;
  OVMBackupAdvancedOptionsDialog dialog(this, wxID_ANY, "Advanced Options", GetScreenPosition(), wxSize(400, 500),
                                        wxDEFAULT_DIALOG_STYLE, "dialogBox");
  const int variant = backupJobType_ == 0 ? OVMBackupAdvancedOptionsDialog::kFileBackupFolder
                                          : OVMBackupAdvancedOptionsDialog::kBlockBackupFolder;
  // Init creates the controls, so it has to come before the setters below, which would otherwise
  // do nothing.
  dialog.Init(manager_, bucketID_, variant);
  dialog.Layout();

  CStr remotePath;
  TamberStringArray folderWildcards(50, 25);
  TamberStringArray fileWildcards(50, 25);
  bool backupUnchanged = false;
  // Takes and discards a failure left from an earlier call, so that the one taken after the read
  // belongs to the read.
  host->TakeControllerFailure();
  controller_->GetBackupAdvancedOptions(node, remotePath, folderWildcards, fileWildcards, backupUnchanged);
  std::unique_ptr<OVException> failure = host->TakeControllerFailure();
  // Called before the failure is tested, so it happens on both outcomes; the save below keeps the
  // same order.
  host->WakeThinkThread();
  if (failure) {
    // An empty dialog's OK would wipe the folder's remote path and
    // wildcards: the user sees why nothing opens instead.
    ShowControllerFailure(*failure, "BackupSelectionPanel::OnAdvancedOptions",
                          "Unable to read the folder's advanced options");
    return;
  }
  if (variant == OVMBackupAdvancedOptionsDialog::kFileBackupFolder) dialog.SetRemotePath(remotePath);
  dialog.SetExcludedFolderWildcards(folderWildcards);
  dialog.SetExcludedFileWildcards(fileWildcards);
  dialog.SetAlwaysBackup(backupUnchanged);
  // Leaving by anything but OK ends here, with nothing sent to the controller.
  if (dialog.ShowModal() != wxID_OK) return;

  // The getters return new arrays; these pointers free them when the handler returns, after the
  // controller call that borrows them.
  std::unique_ptr<TamberStringArray> folders(dialog.GetExcludedFolderWildcards());
  std::unique_ptr<TamberStringArray> files(dialog.GetExcludedFileWildcards());
  const CStr path = NormalizeRemoteBackupPath(dialog.GetRemotePath());
  // Passes all the values together, changed or not, for the node read at the start. For a block
  // backup the path comes from a dialog without a path field.
  controller_->OnBackupAdvancedOptionsChanged(node, path, *folders, *files, dialog.GetAlwaysBackup());
  failure = host->TakeControllerFailure();
  host->WakeThinkThread();
  if (failure) {
    ShowControllerFailure(*failure, "BackupSelectionPanel::OnAdvancedOptions",
                          "Unable to save the folder's advanced options");
  }
}

// Bound only in the variant that creates remotePathText, so the pointer needs no test here.
// Cancelling keeps the typed path, and a chosen one reaches the controller only after OK in this
// dialog too.
void OVMBackupAdvancedOptionsDialog::OnBrowse(wxCommandEvent&) {
  BucketBrowserDialog browser(this, wxID_ANY, "Choose Remote Backup Path",
                              "Choose a path in the online disk for files from this backup folder:", wxDefaultPosition,
                              wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  browser.Init(manager_, bucketID_);
  browser.CentreOnParent();
  if (browser.ShowModal() == wxID_OK) remotePathText->ChangeValue(browser.GetSelectedPath());
}
