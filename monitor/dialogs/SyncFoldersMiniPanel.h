// The sync folders of one online disk as a check list: the configured ones
// and every folder that already exists under "/sync" on the disk (made on
// another computer), switched on and off, added and edited through the
// sync folder options dialog, which refuses a folder synced twice or
// nested in another. The setup wizards and the configure dialog embed it:
// Init with the disk's configured folders, GetSyncFolders for the result.
//
// Ownership: the manager is borrowed; the list owns its rows' records.
// Thread rule: GUI thread only; Init lists "/sync" synchronously.
#pragma once

#include <wx/panel.h>

#include "config/BackupJobConfig.h"

class OVManagerProxy;
class SyncFoldersList;
class wxButton;
class wxListEvent;

class SyncFoldersMiniPanel : public wxPanel {
 public:
  static constexpr int kAddId = 10147;
  static constexpr int kOptionsId = 10148;

  SyncFoldersMiniPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& position = wxDefaultPosition,
                       const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                       const wxString& name = "panel");

  // Lists syncFolders (copied) and the other folders under "/sync". When
  // the listing fails the configured folders are listed all the same and
  // the failure (OVException) then reaches the caller.
  void Init(OVManagerProxy* manager, int bucketID, ConfigList<BackupDirectoryConfig>& syncFolders);
  // out emptied, then a copy of every switched-on row's record in row order
  // (one trailing '/' of the local folder removed). The row count.
  int GetSyncFolders(ConfigList<BackupDirectoryConfig>& out) const;
  // The online disk of the last Init.
  int GetBucketID() const { return bucketID_; }

  SyncFoldersList* folderList = nullptr;
  wxButton* addButton = nullptr;
  wxButton* optionsButton = nullptr;

 protected:
  virtual void OnFolderChecked(wxListEvent& event);
  virtual void OnFolderSelected(wxListEvent& event);
  virtual void OnFolderDeselected(wxListEvent& event);
  virtual void CreateControls();

 private:
  void OnAddSyncFolder(wxCommandEvent& event);
  void OnFolderOptions(wxCommandEvent& event);
  void EditSyncFolder(BackupDirectoryConfig* record);

  OVManagerProxy* manager_ = nullptr;
  int bucketID_ = 0;
};
