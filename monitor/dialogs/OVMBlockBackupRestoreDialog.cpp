/*
 * Offers the backups of one vault, lists the folders and files of the chosen one, and turns the
 * user's selection into restore entries. currentBackupID_ ties this together: the source controls
 * set it, and the listings, folder sizes and added entries read it, so it must be right before the
 * views are refreshed. A tree selection also sets originalFolder_, which GetDestinationFolder
 * returns when files or a single folder go back to their original place.
 */
#include "monitor/dialogs/OVMBlockBackupRestoreDialog.h"

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "backup/block/BackupRecords.h"
#include "backup/block/RestoreFileList.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/SystemTime.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/RestoreLocations.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

wxString FromUtf8(const char* text) { return wxString::FromUTF8(text != nullptr ? text : ""); }

// Strips one separator at most, "/data/" becoming "/data", because OnRestoreFolder puts its own
// between the destination and the folder's name.
std::string WithoutTrailingSeparator(std::string path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

}  // namespace

// The lambdas hold their own copy of the GUID, so vaultGUID may be freed once this returns. The
// manager is held as a bare pointer and must outlive the returned calls.
VaultRestoreCalls VaultRestoreCalls::Of(OVManagerProxy* manager, int bucketID, const char* vaultGUID) {
  VaultRestoreCalls calls;
  const std::string guid = vaultGUID != nullptr ? vaultGUID : "";
  calls.backupList = [manager, bucketID, guid] { return manager->GetBackupList(bucketID, guid.c_str()); };
  calls.listing = [manager, bucketID, guid](int backupID, const char* path, bool folders, bool files) {
    return manager->GetBackupDirectoryListing(bucketID, guid.c_str(), backupID, path, folders, files);
  };
  calls.folderSize = [manager, bucketID, guid](int backupID, const char* path, int& fileCount, int64& totalSize) {
    manager->GetBackupDirectorySize(bucketID, guid.c_str(), backupID, path, true, fileCount, totalSize);
  };
  return calls;
}

OVMBlockBackupRestoreDialog::OVMBlockBackupRestoreDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                         const wxPoint& position, const wxSize& size, long style,
                                                         const wxString& name)
    : OVMRestoreDialog(parent, id, title, position, size, style, name) {}

// Defined here because the header only forward-declares BackupInfo, and destroying backups_ needs
// the complete type.
OVMBlockBackupRestoreDialog::~OVMBlockBackupRestoreDialog() = default;

bool OVMBlockBackupRestoreDialog::Init(OVManagerProxy* manager, int bucketID, const char* vaultGUID) {
  // Stored before the base Init, which builds the controls: CreateSourceAndDestinationControls
  // binds the service calls to this GUID.
  vaultGUID_ = vaultGUID != nullptr ? vaultGUID : "";
  return OVMRestoreDialog::Init(manager, bucketID);
}

void OVMBlockBackupRestoreDialog::CreateSourceAndDestinationControls(wxSizer* sizer) {
  // Calls given through SetCalls are kept. Only listing is tested, so a replacement must fill all
  // three: backupList is called below, and calling an empty std::function throws.
  if (!calls_.listing) calls_ = VaultRestoreCalls::Of(manager_, bucketID_, vaultGUID_);
  const int five = FromDIP(5);
  const int ten = FromDIP(10);

  wxBoxSizer* asOf = nullptr;
  wxStaticBoxSizer* from = CreateRestoreFromBox("Most recent backup", asOf);
  choice_ = new wxChoice(this, kBackupChoiceId, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator,
                         "choice");
  asOf->Add(choice_, 0, wxALIGN_CENTER_VERTICAL);
  asOf->AddSpacer(five);
  from->Add(asOf);
  from->AddSpacer(ten);
  sizer->Add(from, 0, wxEXPAND);
  sizer->AddSpacer(five);

  backups_ = calls_.backupList();
  // With no list from the service the choice stays empty and both backup ids stay 0.
  if (!backups_) backups_ = std::make_unique<VaultRecordList<BackupInfo>>();
  for (BackupInfo* backup = backups_->GetFirst(); backup != nullptr; backup = backups_->GetNext(backup)) {
    // The client data is the address of the id inside the record, not a copy. backups_ must
    // therefore stay alive and unchanged for as long as SetSourceMode can read the choice.
    choice_->Append(FromUtf8(FormatLocalDateTimeFromUnix(backup->startTime)), &backup->backupID);
    // The highest id counts as the newest, whatever the order of the list: ids 4, 9 and 7 give 9.
    if (backup->backupID > newestBackupID_) newestBackupID_ = backup->backupID;
  }
  currentBackupID_ = newestBackupID_;
  // The service lists the newest backup first.
  if (choice_->GetCount() > 0) choice_->SetSelection(0);

  wxStaticBoxSizer* to = CreateRestoreToBox();
  to->AddSpacer(five);
  destinationRadio_[0] = new wxRadioButton(this, kDestinationRadioId, "Original local folder", wxDefaultPosition,
                                           wxDefaultSize, 0, wxDefaultValidator, "radioButton");
  destinationRadio_[0]->SetValue(false);
  // Stays disabled until UpdateOriginalFolder finds a usable folder for a tree selection;
  // originalFolder_ is empty until then.
  destinationRadio_[0]->Disable();
  to->Add(destinationRadio_[0]);
  to->AddSpacer(ten);
  sizer->Add(to, 1, wxEXPAND);

  Bind(wxEVT_RADIOBUTTON, &OVMBlockBackupRestoreDialog::OnSourceRadio, this, kSourceRadioId);
  Bind(wxEVT_CHOICE, &OVMBlockBackupRestoreDialog::OnBackupChoice, this, kBackupChoiceId);
  Bind(wxEVT_RADIOBUTTON, &OVMBlockBackupRestoreDialog::OnDestinationRadio, this, kDestinationRadioId);
}

void OVMBlockBackupRestoreDialog::OnSourceRadio(wxCommandEvent& event) {
  // Both source radios share one id and this handler, so the event's object tells which was
  // clicked.
  SetSourceMode(event.GetEventObject() == restoreTypeRadio_[1]);
}

// A pick also switches the radios to "Backup as of:", so it takes effect without a second click.
void OVMBlockBackupRestoreDialog::OnBackupChoice(wxCommandEvent&) { SetSourceMode(true); }

void OVMBlockBackupRestoreDialog::OnDestinationRadio(wxCommandEvent& event) {
  ChooseDestination(event.GetEventObject() == destinationRadio_[0] ? 0 : 1);
}

// Sets the radios and the backup id first and refreshes last, since FillViews lists whatever
// currentBackupID_ holds. Entries already added keep the id they were added with.
void OVMBlockBackupRestoreDialog::SetSourceMode(bool asOf) {
  restoreTypeRadio_[0]->SetValue(!asOf);
  restoreTypeRadio_[1]->SetValue(asOf);
  if (asOf) {
    const int selection = choice_->GetSelection();
    // With nothing selected, as for a vault without backups, the previous id stays in force.
    if (selection != wxNOT_FOUND) {
      if (const auto* id = static_cast<const int32*>(choice_->GetClientData(static_cast<unsigned>(selection)))) {
        currentBackupID_ = *id;
      }
    }
  } else {
    currentBackupID_ = newestBackupID_;
  }
  RefreshViews();
}

void OVMBlockBackupRestoreDialog::ChooseDestination(int destination) {
  destinationRadio_[1]->SetValue(destination == 1);
  destinationRadio_[0]->SetValue(destination == 0);
  // Read back from the radio, so that the text field and browse button follow what the group
  // really shows.
  const bool local = destinationRadio_[1]->GetValue();
  destinationText_->Enable(local);
  browse_->Enable(local);
}

void OVMBlockBackupRestoreDialog::UpdateOriginalFolder(const char* path) {
  const bool slash = IsSlashStylePath(path);
  // Keeps the path only if its style fits the service, where a nonzero platform_ means slashes.
  // With platform_ 1, "/home/docs" is kept and "C:\docs" gives an empty folder.
  originalFolder_ = (slash && platform_ != 0) || (!slash && platform_ == 0) ? CStr(path) : CStr();
  if (!originalFolder_.IsEmpty()) {
    // Switches to the original folder only while the local field is empty, so that a destination
    // already typed is not overridden by browsing the tree.
    if (destinationText_->GetValue().IsEmpty()) ChooseDestination(0);
    destinationRadio_[0]->Enable();
  } else {
    // Moves the choice to the local folder before the other radio is disabled, so that the set
    // radio is not one the user cannot use.
    ChooseDestination(1);
    destinationRadio_[0]->Disable();
  }
  destinationRadio_[0]->SetToolTip(FromUtf8(originalFolder_));
}

void OVMBlockBackupRestoreDialog::OnTreeSelectionChanged(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (!item.IsOk()) return;
  const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(item));
  // An item without tree data counts as having no path, which takes the original folder out of
  // use.
  UpdateOriginalFolder(data != nullptr ? static_cast<const char*>(data->path) : "");
  RefreshViews();
}

void OVMBlockBackupRestoreDialog::ResetTree() {
  tree_->DeleteAllItems();
  ClearViews(wxTreeItemId(), false, false, true);
  const wxTreeItemId root = tree_->AddRoot("Orvane", 0, -1, new RestoreTreeData(""));
  // The placeholder marks the root as not yet listed; without it FillViews would add no folder
  // nodes.
  tree_->AppendItem(root, kPlaceholder);
  FillViews(root, true, true);
  tree_->SelectItem(root);
  tree_->Expand(root);
}

void OVMBlockBackupRestoreDialog::FillViews(const wxTreeItemId& item, bool fillFolders, bool fillFiles) {
  wxBusyCursor busy;
  // Read before ClearViews changes the item's children, and used again in the loop: folder nodes
  // are added on the first listing only, so that a refresh does not duplicate them.
  const bool unlisted = HasPlaceholderChild(item);
  ClearViews(item, unlisted && fillFolders, true, fillFiles);
  const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(item));
  const std::string path = data != nullptr ? static_cast<const char*>(data->path) : "";
  std::unique_ptr<DirectoryList> listing = calls_.listing(currentBackupID_, path.c_str(), fillFolders, fillFiles);
  if (!listing) return;
  // The node's own path decides the separator: "" gives "/", "/home" gives "/home/" and "C:" gives
  // "C:\".
  const std::string prefix = path + (path.empty() || path[0] == '/' ? "/" : "\\");
  for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
    if (entry->isDirectory) {
      if (fillFolders && unlisted) AddFolderNode(item, entry->path);
    } else if (fillFiles) {
      AddFileListItem((prefix + entry->path).c_str(), *entry, false);
    }
  }
}

// An empty field opens the browser first, and cancelling it stops the add. Either kind of
// destination must then pass CheckRestoreDestination.
CStr OVMBlockBackupRestoreDialog::GetDestinationFolder() {
  CStr folder;
  if (destinationRadio_[1]->GetValue()) {
    if (destinationText_->GetValue().IsEmpty() && !BrowseForDestination()) return CStr();
    if (!TakeLocalFolder(folder)) return CStr();
  } else {
    folder = originalFolder_;
  }
  if (!CheckRestoreDestination(folder)) return CStr();
  return folder;
}

void OVMBlockBackupRestoreDialog::OnRestoreFiles(wxCommandEvent&) {
  if (fileList_->GetSelectedItemCount() == 0) {
    wxMessageBox("Please select one or more files to restore", "No files selected", wxOK | wxICON_INFORMATION, this);
    return;
  }
  std::string folder(static_cast<const char*>(GetDestinationFolder()));
  if (folder.empty()) return;
  // The separator is that of the service's platform, where the files are written, not the
  // monitor's.
  const char separator = PathSeparatorForPlatform(platform_);
  if (folder.back() != separator) folder += separator;
  for (long row = fileList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = fileList_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    const RestoreFileListData* file = FileRow(row);
    if (file == nullptr) continue;
    // The tag links the restore entry to its list row. It is used up even when AddRestoreFile
    // refuses the entry, so tags may have gaps but do not repeat.
    const int tag = nextTag_++;
    const std::string local = folder + static_cast<const char*>(file->name);
    if (AddRestoreFile(file->path, local.c_str(), false, false, currentBackupID_, true, file->size, tag)) {
      AddRestoreListItem(file->path, local.c_str(), false, tag, 1, file->size);
    }
  }
  ReportRefusedEntries();
  UpdateRestoreSummary();
}

void OVMBlockBackupRestoreDialog::OnRestoreFolder(wxCommandEvent&) {
  wxArrayTreeItemIds selected;
  const size_t count = tree_->GetSelections(selected);
  if (count == 0) {
    wxMessageBox("Please select a folder to restore", "No folder selected", wxOK | wxICON_INFORMATION, this);
    return;
  }
  const bool toLocalFolder = destinationRadio_[1]->GetValue();
  std::string destination;
  // Asked once, before the loop. Several folders going back to their original places share no
  // destination, so each takes its own path below.
  if (toLocalFolder || count == 1) {
    destination = WithoutTrailingSeparator(static_cast<const char*>(GetDestinationFolder()));
    if (destination.empty()) return;
  }
  const char separator = PathSeparatorForPlatform(platform_);
  std::vector<std::string> withoutOrigin;
  for (size_t index = 0; index < count; ++index) {
    const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(selected[index]));
    if (data == nullptr) continue;
    const std::string path = static_cast<const char*>(data->path);
    CStr local;
    if (toLocalFolder) {
      // Restoring "/home/docs" into "/data" gives "/data/docs".
      local = CStr((destination + separator + GetFileNameFromPath(path.c_str())).c_str());
      SanitizeLocalPath(local);
    } else if (count == 1) {
      local = CStr(destination.c_str());
    } else {
      // Each folder returns to where it was, which only a path of the
      // service's own style names.
      const bool slash = IsSlashStylePath(path.c_str());
      // An empty path is the tree's root, which names no folder to return to.
      if (path.empty() || slash != (platform_ != 0)) {
        withoutOrigin.push_back(path);
        continue;
      }
      local = CStr(path.c_str());
    }
    CheckRestoreDestination(local);
    int fileCount = 0;
    int64 totalSize = 0;
    try {
      calls_.folderSize(currentBackupID_, path.c_str(), fileCount, totalSize);
    } catch (OVException& error) {
      // The call may have set either value before it threw.
      fileCount = 0;
      totalSize = 0;
      error.AddContext(__FILE__, __LINE__, "OVMBlockBackupRestoreDialog::OnRestoreFolder");
      if (g_debugLevel > 2) {
        // The lock ends with this block, so it is not held while the message box below waits for
        // the user.
        TDebugLogLock logLock;
        ReportError(2, &error, "%s", "Failed to determine directory size");
      }
      ShowExceptionMessage(2, error, "Failed to determine directory size");
    }
    const int tag = nextTag_++;
    if (AddRestoreFile(path.c_str(), local, true, false, currentBackupID_, true, totalSize, tag)) {
      AddRestoreListItem(path.c_str(), local, true, tag, fileCount, totalSize);
    }
  }
  if (!withoutOrigin.empty()) {
    wxMessageBox(FromUtf8(DescribeFoldersWithoutOrigin(withoutOrigin)), "No original location",
                 wxOK | wxICON_EXCLAMATION, this);
  }
  ReportRefusedEntries();
  UpdateRestoreSummary();
}
