// The chooser of a folder on the computer where the service runs, for a
// monitor that reaches the service through the management gateway: the
// service's folders, one level at a time, and a new folder made there.
//
// The current folder is the list of folder names from the service's root
// down (the path parts). Its path is "/" and the parts joined with "/"; for
// a Windows service (platform 0) the leading '/' goes and '/' becomes '\',
// so that the Windows root, where the service lists its drives, is "".
//
// Ownership: the manager is borrowed; the dialog owns the current listing.
// Thread rule: GUI thread only; every listing and creation is a synchronous
// call to the service.
#pragma once

#include <functional>
#include <memory>

#include <wx/dialog.h>
#include <wx/listctrl.h>

#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"

class DirectoryEntry;
class DirectoryList;
class OVManagerProxy;
class wxBitmapButton;
class wxComboBox;

// What the chooser asks of the service. Each call throws the service's
// OVException on failure.
struct RemoteFolderCalls {
  std::function<int()> getPlatform;
  // The folders (and with includeFiles the files) of path; the caller owns
  // the listing.
  std::function<std::unique_ptr<DirectoryList>(const char* path, bool includeFiles)> listFolder;
  // One new folder; false when it could not be made.
  std::function<bool(const char* path)> createFolder;

  // The calls of a connected manager proxy (borrowed).
  static RemoteFolderCalls Of(OVManagerProxy* manager);
};

// The path of the folder that parts name on a service of platform.
CStr BuildRemoteFolderPath(const TamberStringArray& parts, int platform);

// Whether name can become one new folder below the current one. A name with
// a '/' would make a folder elsewhere (or several), and "." and ".." name
// folders that exist; appended to the path parts, each would leave the
// chooser showing a folder other than the one it believes it shows.
bool IsAcceptableNewFolderName(const char* name);

class OVMRemoteFolderChooserDialog : public wxDialog {
 public:
  // Control ids of the event bindings.
  static constexpr int kPathBoxId = 10165;
  static constexpr int kUpButtonId = 10166;
  static constexpr int kFolderListId = 10167;
  static constexpr int kNewFolderId = 10168;

  // Builds the dialog; nothing is listed until it is shown.
  OVMRemoteFolderChooserDialog(OVManagerProxy* manager, wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxString& message, const wxPoint& position = wxDefaultPosition,
                               const wxSize& size = wxDefaultSize,
                               long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                               const wxString& name = "dialogBox");
  // The same over calls (the manager's, or the service's own in a test).
  OVMRemoteFolderChooserDialog(RemoteFolderCalls calls, wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxString& message, const wxPoint& position = wxDefaultPosition,
                               const wxSize& size = wxDefaultSize,
                               long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                               const wxString& name = "dialogBox");
  ~OVMRemoteFolderChooserDialog() override;

  // Asks the platform and lists the root. False, with the error shown,
  // when the platform could not be had; a modal run then ends as
  // cancelled, since no path could be formed for that service.
  bool TransferDataToWindow() override;
  // A selected row's folder becomes the chosen one, else the current
  // folder stays chosen. Throws xAssertFailed "selectedEntry->isDirectory"
  // for a row that is not a folder (a broken listing).
  bool TransferDataFromWindow() override;

  // The chosen folder's path; "" while the service's platform is unknown.
  wxString GetPath() const;

  // The handlers, public so that a caller can drive them as the controls
  // do.
  void OnListActivate(wxListEvent& event);
  void OnCreateFolder(wxCommandEvent& event);

  wxComboBox* pathBox() const { return pathBox_; }
  wxBitmapButton* upButton() const { return upButton_; }
  wxListCtrl* folderList() const { return folderList_; }

 private:
  void Build(const wxString& message);
  // Lists the current path parts' folder into the list and the path box.
  void PopulateForPath();
  CStr CurrentPath() const;
  // The selected row's entry, or null; throws for a non-folder entry.
  DirectoryEntry* SelectedFolder() const;
  void OnInitDialog(wxInitDialogEvent& event);
  void OnPathBoxSelected(wxCommandEvent& event);
  void OnUp(wxCommandEvent& event);

  RemoteFolderCalls calls_;
  std::unique_ptr<DirectoryList> listing_;
  TamberStringArray pathParts_{50, 25};
  int platform_ = 0;
  bool platformKnown_ = false;
  wxComboBox* pathBox_ = nullptr;
  wxBitmapButton* upButton_ = nullptr;
  wxListCtrl* folderList_ = nullptr;
};
