/*
 * Runs the two dialogs with which the user sets up a synced folder: one for all its options, and
 * one opened from it to choose the remote folder. Neither constructor makes controls; Init does,
 * and has to run before the dialog is shown. wxDialog then calls TransferDataToWindow to fill the
 * controls and, on OK, TransferDataFromWindow, whose false keeps the dialog open. The options
 * dialog writes to the caller's record only after CheckSyncFolder accepts the input; until then,
 * choices made in the sub-dialogs wait in the remote name label and the two wildcard members.
 */
#include "monitor/dialogs/SyncFolderDialogs.h"

#include <sys/stat.h>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/Volumes.h"
#include "foundation/port/PlatformPaths.h"
#include "monitor/dialogs/BucketBrowser.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/FileTypesList.h"
#include "monitor/dialogs/OVMSelectionComponents.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/SortableListCtrl.h"
#include "monitor/dialogs/SyncFolderRules.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

std::string SyncFolderUtf8(const wxString& text) { return static_cast<const char*>(text.utf8_str()); }
wxString SyncFolderText(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

// A refusal's box: OK and no parent, as every check of these dialogs shows
// it.
void Refuse(const std::string& message, const std::string& caption) {
  wxMessageBox(SyncFolderText(message), SyncFolderText(caption), wxOK);
}

// The number after "GROUP-" of a group key, 0 for any other text.
int GroupOfKey(const CStr& key) {
  const char* text = key;
  // The prefix is matched in any letter case: "group-7" gives 7. atoi yields 0 where no digits
  // follow, the same answer as for a key without the prefix.
  if (strncasecmp(text, "GROUP-", 6) != 0) return 0;
  return std::atoi(text + 6);
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a directory counts as one. A path that is missing or
  // cannot be examined does not.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// ---- OVMRemoteSyncFolderDialog -------------------------------------------------

wxBEGIN_EVENT_TABLE(OVMRemoteSyncFolderDialog, wxDialog)
  EVT_RADIOBUTTON(OVMRemoteSyncFolderDialog::kModeRadioId, OVMRemoteSyncFolderDialog::OnModeChosen)
  EVT_BUTTON(OVMRemoteSyncFolderDialog::kBrowseId, OVMRemoteSyncFolderDialog::OnBrowse)
wxEND_EVENT_TABLE()

OVMRemoteSyncFolderDialog::OVMRemoteSyncFolderDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                     const wxPoint& position, const wxSize& size, long style,
                                                     const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {}

// Builds all the controls, so it is called once, before the dialog is shown. The manager is
// borrowed and used again when the user browses. A null remoteFolder becomes empty, which
// TransferDataToWindow takes as the name mode.
void OVMRemoteSyncFolderDialog::Init(OVManagerProxy* manager, int bucketID, const char* remoteFolder) {
  OV_ASSERT(manager != NULL);
  manager_ = manager;
  bucketID_ = bucketID;
  remoteFolder_ = remoteFolder != nullptr ? remoteFolder : "";

  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* group = new wxBoxSizer(wxVERTICAL);
  const int indent = FromDIP(23);
  // wxRB_GROUP opens a group that pathRadio, made later without the style, joins: picking one
  // clears the other. Both have the same id, so one event table entry serves them.
  nameRadio = new wxRadioButton(this, kModeRadioId, "Enter a name for this sync folder on your network drive.",
                                wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  group->Add(nameRadio, 0, wxBOTTOM, FromDIP(5));
  nameText = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "syncName");
  group->Add(nameText, 0, wxEXPAND | wxLEFT, indent);
  group->AddSpacer(FromDIP(5));
  group->Add(CreateStaticText(this, wxID_ANY,
                              "The named sync folders are stored on your network drive in the /sync directory.", 8, 0,
                              333),
             0, wxLEFT, indent);
  group->AddSpacer(FromDIP(20));
  pathRadio = new wxRadioButton(this, kModeRadioId, "Enter or browse to any existing folder on your network drive.");
  group->Add(pathRadio, 0, wxBOTTOM, FromDIP(5));
  group->AddSpacer(1);
  auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
  pathText = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "syncPath");
  pathRow->Add(pathText, 1, wxLEFT | wxALIGN_CENTER_VERTICAL, indent);
  browseButton = new wxButton(this, kBrowseId, "Browse...");
  pathRow->Add(browseButton, 0, wxLEFT, FromDIP(5));
  group->Add(pathRow, 0, wxEXPAND);
  group->AddSpacer(FromDIP(5));
  group->Add(CreateStaticText(this, wxID_ANY,
                              "If you wish you can use any existing folder on your network drive as a sync folder.",
                              8, 0, 333),
             0, wxLEFT, indent);
  top->Add(group, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(10));

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, FromDIP(5));
  top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(5));
  SetSizer(top);
  Fit();
}

// One of the two inputs takes text at a time; the Browse button goes with the path.
void OVMRemoteSyncFolderDialog::EnableForMode(bool nameMode) {
  nameText->Enable(nameMode);
  pathText->Enable(!nameMode);
  browseButton->Enable(!nameMode);
}

bool OVMRemoteSyncFolderDialog::TransferDataToWindow() {
  if (nameRadio == nullptr) return true;
  // A leading slash tells the two modes apart: "photos" goes into the name field, "/work/photos"
  // into the path field. An empty text selects the name field.
  const bool nameMode = remoteFolder_.IsEmpty() || !remoteFolder_.StartsWithChar('/');
  if (nameMode) {
    nameText->ChangeValue(SyncFolderText(static_cast<const char*>(remoteFolder_)));
  } else {
    pathText->ChangeValue(SyncFolderText(static_cast<const char*>(remoteFolder_)));
  }
  nameRadio->SetValue(nameMode);
  pathRadio->SetValue(!nameMode);
  // Setting a radio button from code raises no event, so OnModeChosen does not run and the fields
  // are switched here.
  EnableForMode(nameMode);
  return true;
}

void OVMRemoteSyncFolderDialog::OnModeChosen(wxCommandEvent&) { EnableForMode(nameRadio->GetValue()); }

void OVMRemoteSyncFolderDialog::OnBrowse(wxCommandEvent&) {
  BucketBrowserDialog browser(this, -1, "Choose Remote Sync Path",
                              "Choose a path in the online disk for files from this sync folder:", wxDefaultPosition,
                              wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  try {
    // An exception from loading the listing ends the browsing alone: this dialog stays open with
    // its path unchanged.
    browser.Init(manager_, bucketID_);
  } catch (const OVException& e) {
    ShowExceptionMessage(2, e, "Error getting remote directory listing");
    return;
  }
  browser.CentreOnParent(wxBOTH);
  if (browser.ShowModal() == wxID_OK) pathText->SetValue(browser.GetSelectedPath());
}

bool OVMRemoteSyncFolderDialog::TransferDataFromWindow() {
  if (nameRadio == nullptr) return false;
  if (nameRadio->GetValue()) {
    const std::string name = SyncFolderUtf8(nameText->GetValue());
    if (name.empty()) {
      Refuse("Please enter a remote sync name.", "Remote Sync Folder Needed");
      return false;
    }
    // A name stands for one folder directly under /sync, so a slash in it is refused before the
    // prefix is added: "photos" becomes "/sync/photos".
    if (name.find('/') != std::string::npos) {
      Refuse("You cannot nest folders inside the sync folder.", "Cannot Nest in Sync Folder");
      return false;
    }
    remoteFolder_ = CStr(("/sync/" + name).c_str());
    return true;
  }
  const std::string path = SyncFolderUtf8(pathText->GetValue());
  if (path.empty()) {
    Refuse("Please enter a remote sync path.", "Remote Sync Folder Needed");
    return false;
  }
  remoteFolder_ = CStr(path.c_str());
  return true;
}

// ---- OVMSyncFolderOptionsDialog ------------------------------------------------

wxBEGIN_EVENT_TABLE(OVMSyncFolderOptionsDialog, wxDialog)
  EVT_TEXT(OVMSyncFolderOptionsDialog::kLocalFolderId, OVMSyncFolderOptionsDialog::OnLocalFolderChanged)
  EVT_BUTTON(OVMSyncFolderOptionsDialog::kBrowseId, OVMSyncFolderOptionsDialog::OnBrowse)
  EVT_BUTTON(OVMSyncFolderOptionsDialog::kAdvancedId, OVMSyncFolderOptionsDialog::OnAdvanced)
  EVT_BUTTON(OVMSyncFolderOptionsDialog::kEditWildcardsId, OVMSyncFolderOptionsDialog::OnEditWildcards)
  EVT_COMBOBOX(OVMSyncFolderOptionsDialog::kIncludeTypeId, OVMSyncFolderOptionsDialog::OnIncludeTypeChosen)
wxEND_EVENT_TABLE()

OVMSyncFolderOptionsDialog::OVMSyncFolderOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                       const wxPoint& position, const wxSize& size, long style,
                                                       const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {}

// Keeps borrowed pointers to the record and the rows, which must outlive the dialog's use of them,
// and builds the controls in three boxes. newFolder decides two things: whether the remote name
// follows the local folder as it is typed, and whether Advanced can be used. For a folder that
// already exists the remote name is fixed.
void OVMSyncFolderOptionsDialog::Init(OVManagerProxy* manager, BackupDirectoryConfig* record,
                                      BackupDirectoryItemArray* rows, int bucketID, bool newFolder) {
  manager_ = manager;
  record_ = record;
  rows_ = rows;
  bucketID_ = bucketID;
  newFolder_ = newFolder;
  nameFollowsLocalFolder_ = newFolder;

  const int gap = FromDIP(10);
  topSizer_ = new wxBoxSizer(wxVERTICAL);

  // "Sync Folders"
  auto* foldersBox = new wxStaticBoxSizer(wxVERTICAL, this, "Sync Folders");
  // Cells fill row by row, three to a row. The empty spacers take the outer cells, which puts each
  // hint under its field in the middle column.
  auto* folders = new wxFlexGridSizer(3, gap, gap);
  folders->Add(new wxStaticText(this, wxID_ANY, "Local Sync Folder:", wxDefaultPosition, wxDefaultSize,
                                wxALIGN_RIGHT),
               0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  localFolderText = new wxTextCtrl(this, kLocalFolderId, wxString(), wxDefaultPosition, FromDIP(wxSize(292, -1)), 0,
                                   OVMPathValidator(2, manager), "localFolder");
  folders->Add(localFolderText, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
  folders->Add(new wxButton(this, kBrowseId, "Browse..."), 0, wxALIGN_CENTER_VERTICAL);
  folders->AddSpacer(0);
  folders->Add(CreateStaticText(this, wxID_ANY,
                                "This is the folder on your local system where your synced files are stored.", 8, 0,
                                292));
  folders->AddSpacer(0);
  // Three empty cells make a blank row between the local and the remote part.
  for (int i = 0; i < 3; ++i) folders->AddSpacer(0);
  auto* remoteLabel = new wxStaticText(this, wxID_ANY, "Remote Sync Name:", wxDefaultPosition, wxDefaultSize,
                                       wxALIGN_RIGHT);
  folders->Add(remoteLabel, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  remoteNameLabel = CreateStaticText(this, wxID_ANY, wxString(), 12, wxFONTWEIGHT_BOLD, 292);
  remoteNameLabel->SetName("remoteName");
  folders->Add(remoteNameLabel, 0, wxALIGN_CENTER_VERTICAL);
  advancedButton = new wxButton(this, kAdvancedId, "Advanced...");
  advancedButton->Enable(newFolder);
  folders->Add(advancedButton, 0, wxALIGN_CENTER_VERTICAL);
  folders->AddSpacer(0);
  auto* longHint = CreateStaticText(
      this, wxID_ANY,
      "This name identifies your sync folder on this network drive. After the sync folder is created the name "
      "cannot be changed.\n\nUse the Advanced button to choose a different name or use any folder on your network "
      "drive.",
      8, 0, 292);
  folders->Add(longHint);
  folders->AddSpacer(0);
  foldersBox->Add(folders, 0, wxEXPAND | wxALL, FromDIP(5));
  topSizer_->Add(foldersBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, gap);

  // The long hint's width is reused for the combo boxes and the type list, so the fields of the
  // lower two boxes are as wide as the text above them.
  const int wide = longHint->GetBestSize().GetWidth();
  // "What to Sync"
  auto* whatBox = new wxStaticBoxSizer(wxVERTICAL, this, "What to Sync");
  auto* what = new wxFlexGridSizer(3, gap, gap);
  // Given the width of the label in the box above, so that the fields of both boxes start at the
  // same place; the third box gets the same width as a spacer.
  auto* syncLabel = new wxStaticText(this, wxID_ANY, "Sync:", wxDefaultPosition,
                                     wxSize(remoteLabel->GetBestSize().GetWidth(), -1), wxALIGN_RIGHT);
  what->Add(syncLabel, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  const wxString whatChoices[] = {"All the files in this folder", "Only certain types of files",
                                  "All files, except certain types"};
  whatToSync = new wxComboBox(this, kIncludeTypeId, wxString(), wxDefaultPosition, wxSize(wide, -1), 3, whatChoices,
                              wxCB_READONLY);
  what->Add(whatToSync, 0, wxALIGN_CENTER_VERTICAL);
  what->Add(new wxButton(this, kEditWildcardsId, "Edit Wildcards..."), 0, wxALIGN_CENTER_VERTICAL);
  what->AddSpacer(0);
  fileTypeArea_ = new wxBoxSizer(wxVERTICAL);
  fileTypesHeader_ = CreateStaticText(this, wxID_ANY, "File types to sync", 8, 0, 292);
  fileTypeArea_->Add(fileTypesHeader_, 0, wxBOTTOM, FromDIP(2));
  fileTypes = new FileTypesList(this, kFileTypesId, wxDefaultPosition, wxSize(wide, FromDIP(200)),
                                wxLC_REPORT | wxLC_VIRTUAL, "fileTypes");
  fileTypes->AppendColumn("File Type", wxLIST_FORMAT_LEFT, FromDIP(200));
  fileTypes->Bind(EVT_CHECKLIST_CHECK_CLICKED, &OVMSyncFolderOptionsDialog::OnFileTypeClicked, this);
  fileTypeArea_->Add(fileTypes, 0);
  what->Add(fileTypeArea_);
  what->AddSpacer(0);
  whatBox->Add(what, 0, wxEXPAND | wxALL, FromDIP(5));
  topSizer_->Add(whatBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, gap);

  // "How to Sync"
  auto* howBox = new wxStaticBoxSizer(wxVERTICAL, this, "How to Sync");
  auto* how = new wxFlexGridSizer(3, gap, gap);
  how->Add(syncLabel->GetSize().GetWidth(), 0);
  const wxString howChoices[] = {"Merge this folder with the network drive", "Make the network drive match this folder",
                                 "Make this folder match the network drive"};
  howToSync = new wxComboBox(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(wide, -1), 3, howChoices,
                             wxCB_READONLY);
  how->Add(howToSync, 0, wxALIGN_CENTER_VERTICAL);
  how->AddSpacer(0);
  howBox->Add(how, 0, wxEXPAND | wxALL, FromDIP(5));
  topSizer_->Add(howBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, gap);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, FromDIP(5));
  topSizer_->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(5));
  SetSizer(topSizer_);

  if (record_ != nullptr) {
    // Set before the name follows it, so that an existing folder keeps the
    // name it has.
    localFolderText->ChangeValue(SyncFolderText(static_cast<const char*>(record_->directoryName.GetValue())));
    // A new folder also starts with the record's name; it begins to follow on the first change of
    // the local folder.
    remoteNameLabel->SetLabel(SyncFolderText(SyncDisplayPath(record_->basePath.GetValue())));
  }
  // Fitted without the file-type area until a choice shows it, so that the
  // opener centres the dialog at the size it is shown with.
  ShowFileTypeArea();
}

bool OVMSyncFolderOptionsDialog::TransferDataToWindow() {
  if (record_ == nullptr) return true;
  SetIncludeType(static_cast<int>(record_->includeType.GetValue()));
  // The list is emptied first and gets its 13 groups anew, so a repeated call starts from the
  // record again.
  fileTypes->ClearFileTypes();
  for (int group = 1; group <= 13; ++group) {
    bool ticked = false;
    const ConfigStringArray& excluded = record_->excludeDirectories;
    // Group keys are looked up in excludeDirectories whichever include type is set: "GROUP-3"
    // ticks group 3. An entry that is no group key gives 0, which no group from 1 to 13 equals.
    for (int i = 0; i < excluded.GetCount() && !ticked; ++i) ticked = GroupOfKey(*excluded.GetAt(i)) == group;
    fileTypes->AddGroupItem(group, ticked ? 0 : 1);
  }
  fileTypes->Refresh();
  SetSyncDirection(static_cast<int>(record_->syncDirection.GetValue()));
  return true;
}

// The list order differs from the stored values: rows 0, 1 and 2 stand for 2 (all files), 0 (only
// certain types) and 1 (all except certain types). 4 reports that nothing is chosen.
// SetIncludeType holds the same table the other way round, so the two have to change together.
int OVMSyncFolderOptionsDialog::GetIncludeType() const {
  switch (whatToSync->GetSelection()) {
    case 0:
      return 2;
    case 1:
      return 0;
    case 2:
      return 1;
    default:
      return 4;
  }
}

void OVMSyncFolderOptionsDialog::SetIncludeType(int includeType) {
  switch (includeType) {
    case 2:
      whatToSync->SetSelection(0);
      break;
    case 0:
      whatToSync->SetSelection(1);
      break;
    case 1:
      whatToSync->SetSelection(2);
      break;
    // An unknown value leaves the selection as it was, and the file-type area is then shown or
    // hidden by that selection.
    default:
      break;
  }
  ShowFileTypeArea();
}

// Here the row numbers are the stored values, so no table is needed, but reordering howChoices
// would change what a stored value means. 3 reports that nothing is chosen.
int OVMSyncFolderOptionsDialog::GetSyncDirection() const {
  const int selection = howToSync->GetSelection();
  return selection >= 0 && selection <= 2 ? selection : 3;
}

void OVMSyncFolderOptionsDialog::SetSyncDirection(int direction) {
  if (direction >= 0 && direction <= 2) howToSync->SetSelection(direction);
}

void OVMSyncFolderOptionsDialog::UpdateFileTypeCount(const char* key, int count, int64 size,
                                                     const TamberStringArray* extensions) {
  fileTypes->UpdateFileTypeCount(key, count, size, extensions);
}

void OVMSyncFolderOptionsDialog::UpdateFileTypeChecked(const char* key, int state) {
  fileTypes->UpdateFileTypeChecked(key, state);
}

void OVMSyncFolderOptionsDialog::ClearFileTypes() { fileTypes->ClearFileTypes(); }

void OVMSyncFolderOptionsDialog::ShowMessage(const wxString& message, const wxString& caption) {
  wxMessageDialog box(this, message, caption, wxOK | wxICON_EXCLAMATION | wxCENTRE);
  box.ShowModal();
}

// Types 0 and 1 share one list of ticks: the first syncs what is ticked, the second leaves it out,
// and the header tells the user which. For any other value the area is hidden, and Layout with Fit
// sizes the dialog around what is left. topSizer_ has to be complete by then, so Init calls this
// last.
void OVMSyncFolderOptionsDialog::ShowFileTypeArea() {
  const int includeType = GetIncludeType();
  if (includeType == 0) fileTypesHeader_->SetLabel("File types to sync");
  if (includeType == 1) fileTypesHeader_->SetLabel("File types to exclude");
  fileTypeArea_->ShowItems(includeType == 0 || includeType == 1);
  topSizer_->Layout();
  Fit();
}

void OVMSyncFolderOptionsDialog::OnIncludeTypeChosen(wxCommandEvent&) { ShowFileTypeArea(); }

void OVMSyncFolderOptionsDialog::OnFileTypeClicked(wxListEvent& event) {
  // A picture click or Space arrives here as one event per row. The list only reports it, so the
  // tick is changed and redrawn here.
  fileTypes->ToggleItem(event.GetIndex());
  fileTypes->Refresh();
}

void OVMSyncFolderOptionsDialog::OnLocalFolderChanged(wxCommandEvent&) {
  // The flag is false for an existing folder and after a name was chosen through Advanced; the
  // label then keeps its text.
  if (!nameFollowsLocalFolder_) return;
  remoteNameLabel->SetLabel(SyncFolderText(RemoteNameFollowingLocalFolder(SyncFolderUtf8(localFolderText->GetValue()))));
  topSizer_->Layout();
}

void OVMSyncFolderOptionsDialog::OnBrowse(wxCommandEvent&) {
  wxDirDialog chooser(this, "Select local folder", localFolderText->GetValue(),
                      wxDD_DEFAULT_STYLE | wxRESIZE_BORDER, wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
  // SetValue raises the text event, as ChangeValue would not, so a browsed folder updates the
  // remote name just as a typed one does.
  if (chooser.ShowModal() == wxID_OK) localFolderText->SetValue(chooser.GetPath());
}

void OVMSyncFolderOptionsDialog::OnAdvanced(wxCommandEvent&) {
  OVMRemoteSyncFolderDialog dialog(this, wxID_ANY, "Remote Sync Folder", GetScreenPosition(), wxSize(400, 200),
                                   wxDEFAULT_DIALOG_STYLE, "dialogBox");
  try {
    // The shown name goes in as text: with a leading slash it opens in path mode, otherwise as a
    // name. The label itself holds the current choice, and TransferDataFromWindow reads it from
    // there.
    dialog.Init(manager_, bucketID_, SyncFolderUtf8(remoteNameLabel->GetLabel()).c_str());
  } catch (const OVException& e) {
    ShowExceptionMessage(2, e, "Error choosing the remote sync folder");
    return;
  }
  dialog.Layout();
  if (dialog.ShowModal() != wxID_OK) return;
  remoteNameLabel->SetLabel(SyncFolderText(SyncDisplayPath(dialog.GetRemoteFolder())));
  // From here on, typing a local folder no longer overwrites the chosen name. Cancel returns
  // earlier and leaves the flag as it was.
  nameFollowsLocalFolder_ = false;
  topSizer_->Layout();
}

void OVMSyncFolderOptionsDialog::OnEditWildcards(wxCommandEvent&) {
  if (record_ == nullptr) return;
  OVMBackupAdvancedOptionsDialog dialog(this, wxID_ANY, "Edit Wildcards", GetScreenPosition(), wxSize(400, 400),
                                        wxDEFAULT_DIALOG_STYLE, "dialogBox");
  try {
    dialog.Init(manager_, bucketID_, OVMBackupAdvancedOptionsDialog::kSyncFolder);
  } catch (const OVException& e) {
    ShowExceptionMessage(2, e, "Error editing the wildcards");
    return;
  }
  dialog.Layout();
  // The wildcards confirmed earlier in this dialog, else the record's.
  dialog.SetExcludedFolderWildcards(folderWildcards_ ? *folderWildcards_
                                                     : record_->excludeDirectoriesWildcard.GetValue());
  dialog.SetExcludedFileWildcards(fileWildcards_ ? *fileWildcards_ : record_->excludeFilesWildcard.GetValue());
  if (dialog.ShowModal() != wxID_OK) return;
  try {
    // The getters hand over results that are owned here from now on. They are kept apart from the
    // record, so that cancelling the options dialog leaves the record's wildcards as they were.
    folderWildcards_.reset(dialog.GetExcludedFolderWildcards());
    fileWildcards_.reset(dialog.GetExcludedFileWildcards());
  } catch (const OVException& e) {
    ShowExceptionMessage(2, e, "Error editing the wildcards");
  }
}

std::vector<const BackupDirectoryConfig*> OVMSyncFolderOptionsDialog::OtherFolders() const {
  std::vector<const BackupDirectoryConfig*> others;
  if (rows_ == nullptr) return others;
  for (int i = 0; i < rows_->GetCount(); ++i) {
    const BackupDirectoryItem* item = rows_->GetAt(i);
    // The folder being edited is left out, since otherwise it would be checked against itself;
    // rows without a config have nothing to compare.
    if (item == nullptr || item->config == nullptr || item->config == record_) continue;
    others.push_back(item->config);
  }
  return others;
}

bool OVMSyncFolderOptionsDialog::IsOnNetworkDrive(const std::string& local) {
  std::unique_ptr<GlobalConfig> config;
  // The configuration is fetched anew for each check, and an OVException from that is caught in
  // TransferDataFromWindow. Without a manager the rule gets a null configuration.
  if (manager_ != nullptr) config = manager_->GetActiveConfiguration();
  // The leading :: reaches the free function, which the member of the same name hides.
  return ::IsOnNetworkDrive(local, config.get(), port::ReadMountInfo());
}

bool OVMSyncFolderOptionsDialog::TransferDataFromWindow() {
  if (record_ == nullptr) return false;
  // CheckSyncFolder decides; it reaches the disk, the user and the service through these steps.
  SyncFolderCheckSteps steps;
  steps.isDirectory = IsDirectory;
  steps.askToCreate = [](const std::string& message, const std::string& caption) {
    return wxMessageBox(SyncFolderText(message), SyncFolderText(caption), wxOK | wxCANCEL) == wxOK;
  };
  steps.isOnNetworkDrive = [this](const std::string& local) { return IsOnNetworkDrive(local); };
  // The directory test after EnsureDirectory makes success mean that path is a directory now. Mode
  // 0755 lets the owner write and others read and enter.
  steps.createDirectory = [](const std::string& path) { return port::EnsureDirectory(path, 0755) && IsDirectory(path); };
  SyncFolderCheck check;
  const std::string local = SyncFolderUtf8(localFolderText->GetValue());
  try {
    check = CheckSyncFolder(SyncFolderUtf8(remoteNameLabel->GetLabel()), local, OtherFolders(), steps);
  } catch (const OVException& e) {
    // The service could not be asked: nothing was created and the user's
    // input stays for another try.
    ShowExceptionMessage(2, e, "Error checking the local sync folder");
    return false;
  }
  if (!check.accepted) {
    // A check can fail without a refusal; then no box appears here and the dialog just stays open.
    if (check.refusal) Refuse(check.refusal->message, check.refusal->caption);
    return false;
  }
  // The record is first written here, after the last check, so refused input leaves it untouched.
  // The remote path is the one the check returned, not the label's text.
  record_->basePath.SetValue(CStr(check.remote.c_str()));
  record_->directoryName.SetValue(CStr(local.c_str()));
  record_->includeType.SetValue(GetIncludeType());
  record_->syncDirection.SetValue(GetSyncDirection());
  fileTypes->GetCheckedGroups(*record_);
  // Null means that no wildcards were confirmed in this dialog, and the record keeps its own.
  if (folderWildcards_) record_->excludeDirectoriesWildcard.SetValue(*folderWildcards_);
  if (fileWildcards_) record_->excludeFilesWildcard.SetValue(*fileWildcards_);
  return true;
}
