/*
 * Lets the user walk the folders of the service's computer and pick or create one. The current
 * folder is held in pathParts_: the handlers add or remove names there and then call
 * PopulateForPath, which fetches the listing and rebuilds the folder list and the path box. The
 * platform decides how the parts are joined, so TransferDataToWindow asks for it before anything
 * is listed. OK adds the selected row to the parts, and GetPath then gives the result. Errors of
 * the service calls are caught where they occur and shown.
 */
#include "monitor/dialogs/OVMRemoteFolderChooserDialog.h"

#include <cstring>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>

#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMImages.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// Adds the place to the error, then writes it to the log only at a debug level above 2. The log
// lock is confined to the inner block, so it is released before the message is shown to the user.
void ReportAndShow(OVException& error, const char* where, const char* text) {
  error.AddContext(__FILE__, __LINE__, where);
  if (g_debugLevel > 2) {
    TDebugLogLock lock;
    ReportError(2, &error, text);
  }
  ShowExceptionMessage(2, error, text);
}

// The name the path box ends with: the computer the service runs on.
wxString RemoteServiceName() {
  auto* app = dynamic_cast<OrvaneMonitorApp*>(wxTheApp);
  // Another kind of application object gives an empty name, and the root row of the path box is
  // then blank.
  return app != nullptr ? wxString::FromUTF8(app->GetRemoteServiceName()) : wxString();
}

}  // namespace

// The lambdas capture the bare manager pointer, so the manager must outlive each copy of the
// calls, including the one the dialog keeps.
RemoteFolderCalls RemoteFolderCalls::Of(OVManagerProxy* manager) {
  RemoteFolderCalls calls;
  calls.getPlatform = [manager] { return manager->GetPlatform(); };
  calls.listFolder = [manager](const char* path, bool includeFiles) {
    return manager->GetLocalDirectoryListing(path, includeFiles);
  };
  calls.createFolder = [manager](const char* path) { return manager->CreateLocalDirectory(path); };
  return calls;
}

// The parts "C:" and "Users" first give "/C:/Users"; platform 0 turns that into "C:\Users", while
// other platforms keep the first form. Without parts the results are "" and "/".
CStr BuildRemoteFolderPath(const TamberStringArray& parts, int platform) {
  CStr path("/");
  path += parts.Join("/");
  if (platform != 0) return path;
  CStr windows;
  // The path starts with "/" in each case, so one past its start is at worst the terminator and
  // the loop then adds nothing.
  for (const char* c = static_cast<const char*>(path) + 1; *c != '\0'; ++c) windows += (*c == '/' ? '\\' : *c);
  return windows;
}

bool IsAcceptableNewFolderName(const char* name) {
  if (name == nullptr) return false;
  // Only the exact names are refused; a name that merely contains dots, such as "a..b", passes.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

OVMRemoteFolderChooserDialog::OVMRemoteFolderChooserDialog(OVManagerProxy* manager, wxWindow* parent, wxWindowID id,
                                                           const wxString& title, const wxString& message,
                                                           const wxPoint& position, const wxSize& size, long style,
                                                           const wxString& name)
    : OVMRemoteFolderChooserDialog(RemoteFolderCalls::Of(manager), parent, id, title, message, position, size, style,
                                   name) {}

OVMRemoteFolderChooserDialog::OVMRemoteFolderChooserDialog(RemoteFolderCalls calls, wxWindow* parent, wxWindowID id,
                                                           const wxString& title, const wxString& message,
                                                           const wxPoint& position, const wxSize& size, long style,
                                                           const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name), calls_(std::move(calls)) {
  Build(message);
  // A bound handler runs before the toolkit's own, and OnInitDialog does not skip the event, so
  // the default transfer does not run a second time.
  Bind(wxEVT_INIT_DIALOG, &OVMRemoteFolderChooserDialog::OnInitDialog, this);
  // The controls' events travel up to the dialog as command events, so binding here by control id
  // is enough.
  Bind(wxEVT_BUTTON, &OVMRemoteFolderChooserDialog::OnUp, this, kUpButtonId);
  Bind(wxEVT_LIST_ITEM_ACTIVATED, &OVMRemoteFolderChooserDialog::OnListActivate, this, kFolderListId);
  Bind(wxEVT_COMBOBOX, &OVMRemoteFolderChooserDialog::OnPathBoxSelected, this, kPathBoxId);
  Bind(wxEVT_BUTTON, &OVMRemoteFolderChooserDialog::OnCreateFolder, this, kNewFolderId);
}

// Defined here because the header only declares DirectoryList, and the unique_ptr needs the
// complete type to delete it.
OVMRemoteFolderChooserDialog::~OVMRemoteFolderChooserDialog() = default;

void OVMRemoteFolderChooserDialog::Build(const wxString& message) {
  const int five = FromDIP(5);
  const int ten = FromDIP(10);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(CreateStaticText(this, wxID_ANY, message, -1, -1, 0));
  inner->AddSpacer(ten);
  auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
  pathBox_ = new wxComboBox(this, kPathBoxId, wxString(), wxDefaultPosition, wxDefaultSize, 0, nullptr,
                            wxCB_DROPDOWN | wxCB_READONLY, wxDefaultValidator, "comboBox");
  pathRow->Add(pathBox_, 1, wxALIGN_CENTER_VERTICAL);
  pathRow->AddSpacer(five);
  upButton_ = new wxBitmapButton(this, kUpButtonId, IconPackBundle("folder_up"), wxDefaultPosition, wxDefaultSize,
                                 wxBU_AUTODRAW, wxDefaultValidator, "button");
  upButton_->SetToolTip("Up");
  pathRow->Add(upButton_, 0, wxALIGN_CENTER_VERTICAL);
  inner->Add(pathRow, 0, wxEXPAND);
  inner->AddSpacer(ten);
  folderList_ = new wxListCtrl(this, kFolderListId, wxDefaultPosition, wxDefaultSize,
                               wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl");
  folderList_->SetMinSize(FromDIP(wxSize(100, 150)));
  folderList_->AppendColumn("Folders", wxLIST_FORMAT_LEFT, FromDIP(200));
  wxVector<wxBitmapBundle> images;
  images.push_back(IconPackBundle("folder"));
  folderList_->SetSmallImages(images);
  inner->Add(folderList_, 1, wxEXPAND);
  top->Add(inner, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, ten);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, kNewFolderId, "New Folder", wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "button"),
               0, wxLEFT | wxTOP | wxBOTTOM, ten);
  buttons->AddStretchSpacer();
  auto* ok = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, five);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "button"),
               0, wxALL, five);
  top->Add(buttons, 0, wxEXPAND);
  SetSizer(top);
  // The dialog keeps the size its opener gave it when that is larger.
  const wxSize given = GetSize();
  // Fits the dialog to its content and makes that the minimum size, which would lose a larger size
  // given by the opener; hence the size saved before this call.
  top->SetSizeHints(this);
  wxSize size = GetSize();
  // Width and height are compared separately: a fitted 320x450 and a given 400x400 become 400x450.
  size.IncTo(given);
  SetSize(size);
  Centre();
}

CStr OVMRemoteFolderChooserDialog::CurrentPath() const { return BuildRemoteFolderPath(pathParts_, platform_); }

bool OVMRemoteFolderChooserDialog::TransferDataToWindow() {
  try {
    platform_ = calls_.getPlatform();
    platformKnown_ = true;
  } catch (OVException& error) {
    platformKnown_ = false;
    ReportAndShow(error, "OVMRemoteFolderChooserDialog::TransferDataToWindow", "Error obtaining remote platform");
    return false;
  }
  PopulateForPath();
  return true;
}

void OVMRemoteFolderChooserDialog::OnInitDialog(wxInitDialogEvent&) {
  // The toolkit ignores what the transfer answers; without the service's
  // platform there is no path to give back, so the run ends as cancelled.
  if (!TransferDataToWindow()) {
    // Deferred until the event loop runs, since the dialog is still being initialised here;
    // IsModal guards EndModal, which is meant for a modal run only.
    CallAfter([this] {
      if (IsModal()) EndModal(wxID_CANCEL);
    });
  }
}

// Replaces the listing and everything drawn from it. The rows hold pointers to entries of
// listing_, so a new listing and new rows belong together. When the service fails, the list ends
// up empty but the path box still shows the path, so the user can go up again.
void OVMRemoteFolderChooserDialog::PopulateForPath() {
  listing_.reset();
  const CStr path = CurrentPath();
  try {
    listing_ = calls_.listFolder(path, false);
  } catch (OVException& error) {
    ReportAndShow(error, "OVMRemoteFolderChooserDialog::PopulateForPath", "Error obtaining remote directory listing");
  }
  folderList_->Freeze();
  folderList_->DeleteAllItems();
  if (listing_) {
    long row = 0;
    for (DirectoryEntry* entry = listing_->GetFirst(); entry != nullptr; entry = listing_->GetNext(entry)) {
      if (!entry->isDirectory) continue;
      folderList_->InsertItem(row, wxString::FromUTF8(entry->GetFileName()), 0);
      folderList_->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(entry));
      // Counted apart from the entries, so that skipped files leave no gaps in the row numbers.
      ++row;
    }
  }
  folderList_->Thaw();

  pathBox_->Clear();
  pathBox_->Insert(RemoteServiceName(), 0);
  for (int i = 0; i < pathParts_.GetCount(); ++i) {
    // Inserting at 0 each time reverses the order: the parts "a" and "b" show as "b", "a", service
    // name. The index of a row is therefore the number of levels above the current folder, which
    // OnPathBoxSelected relies on.
    pathBox_->Insert(wxString::FromUTF8(static_cast<const char*>(*pathParts_.GetAt(i))), 0);
  }
  pathBox_->SetSelection(0);
  upButton_->Enable(pathParts_.GetCount() > 0);
}

DirectoryEntry* OVMRemoteFolderChooserDialog::SelectedFolder() const {
  const long row = folderList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row < 0) return nullptr;
  auto* entry = reinterpret_cast<DirectoryEntry*>(folderList_->GetItemData(row));
  if (entry == nullptr || !entry->isDirectory) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "OVMRemoteFolderChooserDialog::SelectedFolder",
                      "xAssertFailed", nullptr, "selectedEntry->isDirectory");
  }
  return entry;
}

bool OVMRemoteFolderChooserDialog::TransferDataFromWindow() {
  // The folder is added without being listed, as the dialog is about to close; GetPath then
  // includes it.
  if (DirectoryEntry* entry = SelectedFolder()) pathParts_.Add(entry->GetFileName());
  return true;
}

wxString OVMRemoteFolderChooserDialog::GetPath() const {
  if (!platformKnown_) return wxString();
  return wxString::FromUTF8(static_cast<const char*>(CurrentPath()));
}

void OVMRemoteFolderChooserDialog::OnListActivate(wxListEvent&) {
  DirectoryEntry* entry = SelectedFolder();
  if (entry == nullptr) return;
  pathParts_.Add(entry->GetFileName());
  // Frees the listing that entry belongs to, so entry must not be used after this call.
  PopulateForPath();
}

void OVMRemoteFolderChooserDialog::OnPathBoxSelected(wxCommandEvent&) {
  const int chosen = pathBox_->GetSelection();
  if (chosen == wxNOT_FOUND) return;
  // The index is the number of names to drop: with the parts a, b, c, choosing "a" has index 2 and
  // removes c and b, and the service name at index 3 removes all three.
  for (int k = 0; k < chosen && pathParts_.GetCount() > 0; ++k) pathParts_.RemoveAt(pathParts_.GetCount() - 1);
  PopulateForPath();
}

void OVMRemoteFolderChooserDialog::OnUp(wxCommandEvent&) {
  if (pathParts_.GetCount() > 0) pathParts_.RemoveAt(pathParts_.GetCount() - 1);
  PopulateForPath();
}

// The same entry dialog is shown again after a failure, so the typed name stays there to be
// corrected; Cancel ends the loop with the current folder unchanged.
void OVMRemoteFolderChooserDialog::OnCreateFolder(wxCommandEvent&) {
  wxTextEntryDialog entry(this, "New Folder Name:", "Please enter a name for the new folder", wxString(),
                          wxOK | wxCANCEL | wxCENTRE);
  while (entry.ShowModal() == wxID_OK) {
    const CStr name(entry.GetValue().utf8_str());
    // The service joins with '/' also on Windows, where it takes either
    // separator.
    CStr path = CurrentPath();
    path += "/";
    path += name;
    bool created = false;
    if (IsAcceptableNewFolderName(name)) {
      try {
        created = calls_.createFolder(path);
      } catch (OVException& error) {
        ReportAndShow(error, "OVMRemoteFolderChooserDialog::OnCreateFolder", "Error creating new folder");
        // The error has been shown already, so the general message below is skipped.
        continue;
      }
    }
    if (created) {
      // Steps into the new folder, so that OK pressed straight afterwards returns it.
      pathParts_.Add(name);
      PopulateForPath();
      return;
    }
    // Reached for a refused name as well as for a creation the service answered with false; the
    // attempted path is the title of the box.
    wxMessageBox("Error Creating Remote Folder", wxString::FromUTF8(static_cast<const char*>(path)),
                 wxOK | wxCENTRE, this);
  }
}
