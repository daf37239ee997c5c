// The folder lists of the set-up wizard and the configure dialog: one row
// per local folder, kept as items of a pooled array in row order (row i
// shows item i; BackupDirectoryItems holds the rows). OVMBackupDirectoryListCtrl
// is the backup folder list ("Folder", "Path"); SyncFoldersList the sync
// folder list ("Sync Folder", "Local Folder"), the same control under other
// captions.
//
// Ownership: the control owns its rows and their folder records.
// Thread rule: GUI thread only. Never throws.
#pragma once

#include "monitor/dialogs/BackupDirectoryItems.h"
#include "monitor/dialogs/SortableListCtrl.h"

class OVMBackupDirectoryListCtrl : public SortableListCtrl {
 public:
  static constexpr int kId = 10040;

  OVMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                             long style, const wxString& name, const char* folderCaption = "Folder",
                             const char* pathCaption = "Path");
  ~OVMBackupDirectoryListCtrl() override;

  // The item array itself, not a copy: it lives as long as the control,
  // its items until the next Clear.
  BackupDirectoryItemArray& GetItems() { return rows_.array(); }

  // Shows no rows, deletes every item's folder record and hands every item
  // back to the pool for the next insertions; redraws.
  void Clear();

  // Adds a row for config (taken over) in its place by CompareItems; its
  // index, -1 when no item could be had (config is then deleted).
  int AddDirectory(BackupDirectoryConfig* config, const char* displayText, bool checked);

  // The column sort's order of a and b under the control's sort state.
  static int CompareByColumn(BackupDirectoryItem* a, BackupDirectoryItem* b, void* control);
  // The insertion order: basePath of newItem against other's, whatever the
  // sort state.
  static int CompareItems(OVMBackupDirectoryListCtrl* control, BackupDirectoryItem* newItem,
                          BackupDirectoryItem* other);

  // True when some item's directoryName has exactly path's bytes; false for
  // null. Case, separators and a trailing "/" all count.
  bool ContainsPath(const char* path) const { return rows_.ContainsPath(path); }

 protected:
  void SortItems() override;
  wxString OnGetItemText(long item, long column) const override;

 private:
  BackupDirectoryItems rows_;
};

class SyncFoldersList : public OVMBackupDirectoryListCtrl {
 public:
  static constexpr int kId = 10146;

  SyncFoldersList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                  const wxString& name)
      : OVMBackupDirectoryListCtrl(parent, id, position, size, style, name, "Sync Folder", "Local Folder") {}
};
