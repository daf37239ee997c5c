/*
 * Builds the source and destination controls of the restore dialog, lists folders through two
 * replaceable calls and turns the selected files or folders into restore list entries. A change of
 * view, date or time goes through SetRestoreType to ResetTree and FillViews, which asks
 * GetDirectoryList and so ListFolder for the entries. Selecting a tree folder stores its path in
 * originPath_, from which UpdateOriginalFolder derives originalFolder_, the target OnRestoreFiles
 * uses unless a local folder is chosen. OnRestoreFolder works out a target for each selected
 * folder itself and passes ListFolder to a walk that runs it on other threads. The controls must
 * exist before the other methods run, because these use them without a null test.
 */
#include "monitor/dialogs/OVMNetworkDriveRestoreDialog.h"

#include <cstring>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "backup/block/RestoreFileList.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/SystemTime.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/RestoreFolderWalk.h"
#include "monitor/dialogs/RestoreLocations.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

wxString DriveRestoreFromUtf8(const char* text) { return wxString::FromUTF8(text != nullptr ? text : ""); }

void LogError(const char* text) {
  if (g_debugLevel > 2) {
    TDebugLogLock logLock;
    // The text goes through "%s" because it can contain a remote path, whose percent signs would
    // otherwise be read as format directives.
    ReportError(2, nullptr, "%s", text);
  }
}

wxArrayString Strings(const std::vector<std::string>& texts) {
  wxArrayString out;
  for (const std::string& text : texts) out.Add(wxString::FromUTF8(text));
  return out;
}

// The index of the button among three that sent event, -1 for none.
int ButtonIndex(wxRadioButton* const buttons[3], const wxEvent& event) {
  for (int i = 0; i < 3; ++i) {
    // The null test matters for an event without a source object: its null pointer would otherwise
    // match a button that has not been created.
    if (buttons[i] != nullptr && buttons[i] == event.GetEventObject()) return i;
  }
  return -1;
}

}  // namespace

NetworkDriveListings NetworkDriveListings::Of(OVManagerProxy* manager, int bucketID) {
  NetworkDriveListings listings;
  // Manager and bucketID are captured by value, so copies of the listings work after this function
  // returns. The proxy itself is not kept alive and must outlast every copy, including the one a
  // folder walk holds.
  listings.current = [manager, bucketID](const char* path) { return manager->GetDirectoryListing(bucketID, path); };
  listings.asOf = [manager, bucketID](const char* path, int64 unixTime) {
    return manager->GetSnapshotDirectoryListing(bucketID, path, unixTime);
  };
  return listings;
}

OVMNetworkDriveRestoreDialog::OVMNetworkDriveRestoreDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                           const wxPoint& position, const wxSize& size, long style,
                                                           const wxString& name)
    : OVMRestoreDialog(parent, id, title, position, size, style, name) {}

void OVMNetworkDriveRestoreDialog::CreateSourceAndDestinationControls(wxSizer* sizer) {
  const int two = FromDIP(2);
  const int five = FromDIP(5);
  const int ten = FromDIP(10);
  // The clock is read once, so the date, its upper limit and the preset hour and minute all
  // describe the same moment, even around midnight.
  const wxDateTime now = wxDateTime::Now();

  wxBoxSizer* asOf = nullptr;
  wxStaticBoxSizer* from = CreateRestoreFromBox("Current backup", asOf);
  date_ = new wxDatePickerCtrl(this, kDateId, now, wxDefaultPosition, wxDefaultSize,
                               wxDP_DROPDOWN | wxDP_SHOWCENTURY, wxDefaultValidator, "datectrl");
  // Nothing can be restored from a moment that has not come yet.
  date_->SetRange(wxInvalidDateTime, now);
  asOf->Add(date_, 0, wxALIGN_CENTER_VERTICAL);
  asOf->AddSpacer(five);
  asOf->Add(new wxStaticText(this, wxID_ANY, "at"), 0, wxALIGN_CENTER_VERTICAL);
  asOf->AddSpacer(five);
  const AsOfTimeBoxes boxes = MakeAsOfTimeBoxes(now.GetHour(), now.GetMinute(), Is24HourClock());
  hour_ = new wxComboBox(this, kHourId, wxString::FromUTF8(boxes.hour), wxDefaultPosition, wxDefaultSize,
                         Strings(boxes.hours), wxCB_DROPDOWN | wxCB_READONLY, wxDefaultValidator, "comboBox");
  asOf->Add(hour_, 0, wxALIGN_CENTER_VERTICAL);
  asOf->Add(new wxStaticText(this, wxID_ANY, ":"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, two);
  minute_ = new wxComboBox(this, kMinuteId, wxString::FromUTF8(boxes.minute), wxDefaultPosition, wxDefaultSize,
                           Strings(boxes.minutes), wxCB_DROPDOWN | wxCB_READONLY, wxDefaultValidator, "comboBox");
  asOf->Add(minute_, 0, wxALIGN_CENTER_VERTICAL);
  // With no halves to offer, half_ stays null, and GetAsOfTime takes that null as the sign of a
  // 24-hour clock.
  if (!boxes.halves.empty()) {
    asOf->AddSpacer(five);
    half_ = new wxComboBox(this, kHalfId, wxString::FromUTF8(boxes.half), wxDefaultPosition, wxDefaultSize,
                           Strings(boxes.halves), wxCB_DROPDOWN | wxCB_READONLY, wxDefaultValidator, "comboBox");
    asOf->Add(half_, 0, wxALIGN_CENTER_VERTICAL);
  }
  asOf->AddSpacer(five);
  from->Add(asOf);
  // Style 0 has no wxRB_GROUP, so this button joins the radio group already open. It must be
  // created after the other source buttons and before the destination box, or the buttons would
  // exclude the wrong neighbours.
  restoreTypeRadio_[2] = new wxRadioButton(this, kSourceRadioId, "A deleted file or previous version",
                                           wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                           "radioButton");
  restoreTypeRadio_[2]->SetValue(false);
  from->Add(restoreTypeRadio_[2]);
  from->AddSpacer(ten);
  sizer->Add(from, 0, wxEXPAND);
  sizer->AddSpacer(five);

  wxStaticBoxSizer* to = CreateRestoreToBox();
  destinationRadio_[0] = new wxRadioButton(this, kDestinationRadioId, "Original local backup folder",
                                           wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                           "radioButton");
  destinationRadio_[0]->SetValue(false);
  // It stays disabled until OnTreeSelectionChanged finds an original local folder for the selected
  // path.
  destinationRadio_[0]->Disable();
  to->Add(destinationRadio_[0]);
  to->AddSpacer(five);
  destinationRadio_[2] = new wxRadioButton(this, kDestinationRadioId, "Original remote backup folder",
                                           wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                           "radioButton");
  destinationRadio_[2]->SetValue(false);
  // SetRestoreType enables this button for views 1 and 2 and disables it for view 0.
  destinationRadio_[2]->Disable();
  to->Add(destinationRadio_[2]);
  to->AddSpacer(ten);
  sizer->Add(to, 1, wxEXPAND);

  // The buttons of one box share an id, so the handlers tell them apart by the event's source
  // object, through ButtonIndex.
  Bind(wxEVT_RADIOBUTTON, &OVMNetworkDriveRestoreDialog::OnSourceRadio, this, kSourceRadioId);
  Bind(wxEVT_RADIOBUTTON, &OVMNetworkDriveRestoreDialog::OnDestinationRadio, this, kDestinationRadioId);
  Bind(wxEVT_DATE_CHANGED, &OVMNetworkDriveRestoreDialog::OnAsOfChanged, this, kDateId);
  // This binds the whole id range 10060 to 10062, so the hour, minute and half ids must stay
  // consecutive. The date has a binding of its own because it sends another event type.
  Bind(wxEVT_COMBOBOX, &OVMNetworkDriveRestoreDialog::OnAsOfChanged, this, kHourId, kHalfId);
}

void OVMNetworkDriveRestoreDialog::OnSourceRadio(wxCommandEvent& event) {
  const int type = ButtonIndex(restoreTypeRadio_, event);
  if (type >= 0) SetRestoreType(type);
}

void OVMNetworkDriveRestoreDialog::OnDestinationRadio(wxCommandEvent& event) {
  const int destination = ButtonIndex(destinationRadio_, event);
  if (destination >= 0) ChooseDestination(destination);
}

// A new date or time selects the as-of view, and lists the tree again even if that view is already
// set, because its content depends on the moment.
void OVMNetworkDriveRestoreDialog::OnAsOfChanged(wxEvent&) { SetRestoreType(1); }

// Kept apart from SetDestination so that SetRestoreType and OnTreeSelectionChanged can change the
// choice without a refresh here; both bring the views up to date themselves afterwards.
void OVMNetworkDriveRestoreDialog::ChooseDestination(int destination) {
  SetDestination(destination);
  RefreshViews();
}

void OVMNetworkDriveRestoreDialog::SetDestination(int destination) {
  destinationRadio_[1]->SetValue(destination == 1);
  destinationRadio_[0]->SetValue(destination == 0);
  // Any value other than 0 or 1 selects the remote folder. The buttons have to be set before
  // UpdateOriginalFolder runs, since it reads the choice back from them.
  destinationRadio_[2]->SetValue(destination != 1 && destination != 0);
  const bool local = destinationRadio_[1]->GetValue();
  destinationText_->Enable(local);
  browse_->Enable(local);
  // The original folder belongs to the choice: the remote form with '/'
  // for the online disk, the local one otherwise.
  if (!destinationRadio_[1]->GetValue()) UpdateOriginalFolder();
}

void OVMNetworkDriveRestoreDialog::UpdateOriginalFolder() {
  try {
    originalFolder_ = GetAutoRestoreLocation(originPath_, destinationRadio_[2]->GetValue());
  } catch (OVException&) {
    // An empty folder means "no original place": OnRestoreFiles then adds nothing, and
    // OnTreeSelectionChanged falls back to the chosen local folder if the remote one is not
    // selected.
    originalFolder_ = CStr();
  }
}

void OVMNetworkDriveRestoreDialog::SetRestoreType(int type) {
  for (int i = 0; i < 3; ++i) restoreTypeRadio_[i]->SetValue(i == type);
  if (type == 2) {
    destinationRadio_[2]->Enable();
    addFolderButton_->Disable();
  } else if (type == 1) {
    destinationRadio_[2]->Enable();
    addFolderButton_->Enable();
  } else {
    destinationRadio_[2]->Disable();
    // The remote folder is not offered for the current backup, so a choice left over from another
    // view moves to the local folder instead of staying on a disabled button.
    if (destinationRadio_[2]->GetValue()) SetDestination(1);
    addFolderButton_->Enable();
  }
  const bool local = destinationRadio_[1]->GetValue();
  destinationText_->Enable(local);
  browse_->Enable(local);
  // ResetTree ends with the root selected but keeps the remembered path, which SelectPath then
  // uses to bring the user back to the same folder in the new view.
  ResetTree();
  SelectPath(lastSelectedPath_, lastSelectedExpanded_);
}

int64 OVMNetworkDriveRestoreDialog::GetAsOfTime() const {
  const wxDateTime day = date_->GetValue();
  const std::string hourText(hour_->GetValue().utf8_str());
  const std::string minuteText(minute_->GetValue().utf8_str());
  const std::string halfText = half_ != nullptr ? std::string(half_->GetValue().utf8_str()) : std::string();
  const int hour = AsOfHour(hourText.c_str(), half_ != nullptr ? halfText.c_str() : nullptr);
  // GetMonth counts from 0, so March is passed as 2. The hour has already been combined with the
  // half, if there is one, and atoi reads a minute text such as "08" as decimal 8.
  return LocalMomentToUnix(day.GetYear(), static_cast<int>(day.GetMonth()), day.GetDay(), hour,
                          std::atoi(minuteText.c_str()));
}

CStr OVMNetworkDriveRestoreDialog::GetAutoRestoreLocation(const char* remotePath, bool remote) {
  // The "::" reaches the free function that this member's name hides. If it throws, the tooltip
  // keeps its earlier text.
  const CStr location = ::GetAutoRestoreLocation(*bucket_, platform_, GetRestoreType(), remotePath, remote);
  destinationRadio_[remote ? 2 : 0]->SetToolTip(DriveRestoreFromUtf8(location));
  return location;
}

const NetworkDriveListings& OVMNetworkDriveRestoreDialog::Listings() {
  // Only `current` is tested, so SetListings needs both calls filled in. The manager's calls are
  // made at first use, by which time manager_ and bucketID_ must be set.
  if (!listings_.current) listings_ = NetworkDriveListings::Of(manager_, bucketID_);
  return listings_;
}

std::unique_ptr<DirectoryList> OVMNetworkDriveRestoreDialog::GetDirectoryList(const char* path,
                                                                              bool stripResourceForks, int type) {
  // The date and time boxes are read only for view 1; the other views pass 0, which ListFolder
  // ignores.
  return ListFolder(Listings(), path, stripResourceForks, type, type == 1 ? GetAsOfTime() : 0);
}

// Being static, it cannot reach the window's controls, which lets the folder walk call it from its
// own threads. View 2 uses the current listing too: it differs from view 0 only in the path, which
// starts at the archive folder.
std::unique_ptr<DirectoryList> OVMNetworkDriveRestoreDialog::ListFolder(const NetworkDriveListings& listings,
                                                                        const char* path, bool stripResourceForks,
                                                                        int type, int64 asOfTime) {
  try {
    std::unique_ptr<DirectoryList> listing;
    if (type == 1) {
      listing = listings.asOf(path, asOfTime);
    } else {
      listing = listings.current(path);
      if (listing && stripResourceForks) listing->RemoveResourceForkFiles();
    }
    // A null listing becomes an empty one, so callers can go through the entries without a test.
    if (!listing) listing = std::make_unique<DirectoryList>();
    return listing;
  } catch (OVException& error) {
    error.AddContext(__FILE__, __LINE__, "OVMNetworkDriveRestoreDialog::GetDirectoryList");
    throw;
  }
}

void OVMNetworkDriveRestoreDialog::ResetTree() {
  tree_->DeleteAllItems();
  ClearViews(wxTreeItemId(), false, false, true);
  // Selecting the root below can run OnTreeSelectionChanged, which overwrites both remembered
  // values, so they are saved here and put back at the end.
  const CStr path = lastSelectedPath_;
  const bool expanded = lastSelectedExpanded_;
  wxTreeItemId root;
  if (GetRestoreType() == 2) {
    root = tree_->AddRoot("Orvane Archive", 0, -1, new RestoreTreeData(bucket_->archivePath.GetValue()));
  } else {
    root = tree_->AddRoot("Orvane", 0, -1, new RestoreTreeData(""));
  }
  // The placeholder marks the root as not yet listed. Without it FillViews would add files but no
  // folders.
  tree_->AppendItem(root, kPlaceholder);
  FillViews(root, true, true);
  tree_->SelectItem(root);
  tree_->Expand(root);
  lastSelectedPath_ = path;
  lastSelectedExpanded_ = expanded;
}

void OVMNetworkDriveRestoreDialog::FillViews(const wxTreeItemId& item, bool fillFolders, bool fillFiles) {
  wxBusyCursor busy;
  // This must be read before ClearViews, which is told to clear the folder nodes only in this
  // case. A node whose folders are already listed keeps them, and only its files are renewed.
  const bool unlisted = HasPlaceholderChild(item);
  ClearViews(item, unlisted && fillFolders, true, fillFiles);
  const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(item));
  const CStr path = data != nullptr ? data->path : CStr();
  std::unique_ptr<DirectoryList> listing;
  try {
    // Resource fork files are stripped only when files are to be shown; a folders-only fill skips
    // every file entry anyway.
    listing = GetDirectoryList(path, fillFiles, GetRestoreType());
  } catch (OVException& error) {
    error.AddContext(__FILE__, __LINE__, "OVMNetworkDriveRestoreDialog::FillViews");
    LogError("Failed to obtain directory listing");
    ShowExceptionMessage(2, error, "Failed to obtain directory listing");
    // The views were cleared before the listing was requested, so a failure shows no entries of
    // the previous folder.
    return;
  }
  const CStr archive = bucket_->archivePath.GetValue();
  for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
    if (entry->isDirectory) {
      // The archive folder is the third view, never a folder of the disk.
      if (fillFolders && unlisted && std::strcmp(entry->path, archive) != 0) AddFolderNode(item, entry->path);
    } else if (fillFiles) {
      AddFileListItem(entry->path, *entry, entry->hasResourceFork);
    }
  }
  // Sorting once after the loop avoids ordering the list again for each added row.
  if (fillFiles) SortFileList();
}

void OVMNetworkDriveRestoreDialog::OnTreeSelectionChanged(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  // The event can carry no valid item, for instance when a selection is cleared; the remembered
  // folder then stays as it was.
  if (!item.IsOk()) return;
  const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(item));
  const CStr path = data != nullptr ? data->path : CStr();
  lastSelectedPath_ = path;
  lastSelectedExpanded_ = tree_->IsExpanded(item);
  // Must be set before UpdateOriginalFolder, which computes the location from it.
  originPath_ = path;
  const bool remote = destinationRadio_[2]->GetValue();
  UpdateOriginalFolder();
  // With the remote choice, originalFolder_ holds the remote form, so the local location is looked
  // up separately, just to decide whether its button can be used. A lookup that throws counts as
  // no location.
  if (remote) {
    CStr local;
    try {
      local = GetAutoRestoreLocation(path, false);
    } catch (OVException&) {
    }
    destinationRadio_[0]->Enable(!local.IsEmpty());
  } else if (!originalFolder_.IsEmpty()) {
    // The original folder is chosen automatically only while the folder text is empty, so a folder
    // the user has entered is not overridden by moving through the tree.
    if (destinationText_->GetValue().IsEmpty()) SetDestination(0);
    destinationRadio_[0]->Enable();
  } else {
    // The choice moves to the local folder first, so that the button about to be disabled is not
    // the selected one.
    SetDestination(1);
    destinationRadio_[0]->Disable();
  }
  RefreshViews();
}

bool OVMNetworkDriveRestoreDialog::LocalDestination(CStr& folder) {
  // Browsing happens only for an empty text. False covers a cancelled browse as well as a folder
  // TakeLocalFolder does not accept, and the callers then add nothing.
  if (destinationText_->GetValue().IsEmpty() && !BrowseForDestination()) return false;
  return TakeLocalFolder(folder);
}

void OVMNetworkDriveRestoreDialog::OnRestoreFiles(wxCommandEvent&) {
  if (fileList_->GetSelectedItemCount() == 0) {
    wxMessageBox("Please select one or more files to restore", "No files selected", wxOK | wxICON_INFORMATION, this);
    return;
  }
  const int destination = GetRestoreDestination();
  CStr folder;
  if (destination == 1) {
    if (!LocalDestination(folder)) return;
  } else {
    folder = originalFolder_;
    if (folder.IsEmpty()) return;
  }
  if (!CheckRestoreDestination(folder)) return;
  const char separator = destination == 2 ? '/' : PathSeparatorForPlatform(platform_);
  // The file name is appended directly, so the folder must end in the separator: "/home/docs"
  // becomes "/home/docs/" and then "/home/docs/a.txt". The empty test comes first because it
  // guards the index Len() - 1.
  if (folder.IsEmpty() || folder[folder.Len() - 1] != separator) folder += CStr(std::string(1, separator).c_str());
  for (long row = fileList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = fileList_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    const RestoreFileListData* file = FileRow(row);
    if (file == nullptr) continue;
    // The same tag goes to the file entry and to its row, tying the two together. A refused file
    // uses up its number too, so tags are unique but may have gaps.
    const int tag = nextTag_++;
    CStr local = folder;
    local += file->name;
    // A row appears only for a file that was accepted. The argument `destination != 2` marks the
    // target as local.
    if (AddRestoreFile(file->path, local, false, file->hasResourceFork, file->time, destination != 2, file->size,
                       tag)) {
      AddRestoreListItem(file->path, local, false, tag, 1, file->size);
    }
  }
  ReportRefusedEntries();
  UpdateRestoreSummary();
}

void OVMNetworkDriveRestoreDialog::OnRestoreFolder(wxCommandEvent&) {
  wxArrayTreeItemIds selected;
  if (tree_->GetSelections(selected) == 0) {
    wxMessageBox("Please select a folder to restore", "No folder selected", wxOK | wxICON_INFORMATION, this);
    return;
  }
  const int type = GetRestoreType();
  // SetRestoreType already disables the button in this view; the test here keeps the rule for any
  // other way into the handler.
  if (type == 2) {
    wxMessageBox(
        "This restore mode lists multiple versions of the same file in the folder, so it is not possible to add an "
        "entire folder.",
        "Add Folder Not Supported", wxOK | wxICON_INFORMATION, this);
    addFolderButton_->Disable();
    return;
  }
  const int destination = GetRestoreDestination();
  const char platformSeparator = PathSeparatorForPlatform(platform_);
  CStr folder;
  if (destination == 1) {
    if (!LocalDestination(folder)) return;
    // One trailing separator is removed because the loop adds its own: "C:\" becomes "C:", and
    // with a folder "photos" the target is "C:\photos" where the platform separator is a
    // backslash.
    if (!folder.IsEmpty() && (folder[folder.Len() - 1] == '/' || folder[folder.Len() - 1] == '\\')) {
      folder = CStr(std::string(static_cast<const char*>(folder), folder.Len() - 1).c_str());
    }
  }
  std::vector<std::string> withoutOrigin;
  for (size_t index = 0; index < selected.size(); ++index) {
    const wxTreeItemId item = selected[index];
    const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(item));
    if (data == nullptr) continue;
    const CStr path = data->path;
    const int tag = nextTag_++;
    std::string local;
    if (destination == 1) {
      const std::string text(static_cast<const char*>(path));
      // Only the last part of the remote path is kept, so "work/2020/photos" lands in "photos"
      // below the chosen folder. A path without a slash is used whole.
      const size_t slash = text.rfind('/');
      local = std::string(static_cast<const char*>(folder)) + platformSeparator +
              (slash == std::string::npos ? text : text.substr(slash + 1));
    } else {
      try {
        // Each folder's location is computed here because originalFolder_ covers just the one
        // folder in originPath_. Calling the free function also leaves the radio buttons' tooltips
        // unchanged.
        local = static_cast<const char*>(::GetAutoRestoreLocation(*bucket_, platform_, type, path, destination == 2));
      } catch (OVException&) {
        local.clear();
      }
      // A folder with no original place would have its files spread
      // below the root: it is left out and named instead.
      if (local.empty()) {
        withoutOrigin.push_back(static_cast<const char*>(path));
        continue;
      }
      if (local.back() == '/' || local.back() == '\\') local.pop_back();
    }
    totalsText_->SetLabel("Scanning folder...");
    Layout();
    // The yield lets the new label be painted before the walk occupies this thread. wxSafeYield
    // disables user input meanwhile, so the selection being worked through cannot be changed by a
    // click.
    wxSafeYield(nullptr, true);
    wxBusyCursor busy;
    // Declared before walk, so it is destroyed after it: the pulse callback stored in walk refers
    // to this pointer.
    std::unique_ptr<wxProgressDialog> progress;
    RestoreFolderWalk walk;
    // The walk lists on threads of its own: what a listing needs is read
    // here, on this thread, and the listings see nothing of the window.
    walk.list = [listings = Listings(), type, asOfTime = type == 1 ? GetAsOfTime() : 0](const char* remote) {
      return ListFolder(listings, remote, true, type, asOfTime);
    };
    walk.listingsAhead = kWalkListingsAhead;
    // The progress window is created at the first pulse that gets through the throttle. Pulse
    // returns false once the user has pressed Cancel, and that result is handed back to the walk.
    // Since the callback handles a window, it belongs on the GUI thread, unlike walk.list.
    walk.pulse = ThrottledPulse([this, &progress](const char* text) {
      if (!progress) {
        progress = std::make_unique<wxProgressDialog>("Add Folder to Restore", "Adding Folder to Restore...", 100,
                                                      this, wxPD_CAN_ABORT | wxPD_AUTO_HIDE | wxPD_APP_MODAL);
        progress->SetSize(FromDIP(wxSize(400, 160)));
      }
      return progress->Pulse(DriveRestoreFromUtf8(text));
    });
    walk.archivePath = bucket_->archivePath.GetValue();
    walk.separator = destination == 2 ? '/' : platformSeparator;
    walk.isLocalRestore = destination != 2;
    int fileCount = 0;
    int64 totalSize = 0;
    try {
      if (walk.Add(*restoreFileList_, local.c_str(), path, tag, fileCount, totalSize)) {
        AddRestoreListItem(path, local.c_str(), true, tag, fileCount, totalSize);
      }
    } catch (OVException&) {
      // Files gathered before the failure are removed by their tag, so a half-walked folder leaves
      // none behind. Folders added earlier have other tags and keep theirs, and the loop goes on
      // with the next one.
      restoreFileList_->RemoveFilesWithTag(tag);
      CStr text;
      text.Format("Failed to obtain directory listing for %s", static_cast<const char*>(path));
      LogError(text);
      // The application-modal progress window is closed first, so that it does not stand in the
      // way of the message box.
      progress.reset();
      wxMessageBox("Any error occurred while obtaining the list of remote files. Please see the errors list for more "
                   "information",
                   "Error obtaining directory listing", wxOK | wxICON_ERROR, this);
    }
    // This runs after a failed walk too. Entries refused in all the folders are collected here and
    // reported together after the loop.
    refusedEntries_.insert(refusedEntries_.end(), walk.refused.begin(), walk.refused.end());
  }
  if (!withoutOrigin.empty()) {
    wxMessageBox(DriveRestoreFromUtf8(DescribeFoldersWithoutOrigin(withoutOrigin)), "No original location",
                 wxOK | wxICON_EXCLAMATION, this);
  }
  ReportRefusedEntries();
  UpdateRestoreSummary();
}
