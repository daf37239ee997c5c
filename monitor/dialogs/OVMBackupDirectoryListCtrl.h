// The folder lists of the set-up wizard and the configure dialog: one row
// per local folder, kept as items of a pooled array in row order (row i
// shows item i; BackupDirectoryItems holds the rows), each with a check box
// (cb_unchecked / cb_checked). OVMBackupDirectoryListCtrl is the backup
// folder list; SyncFoldersList the sync folder list, whose first column
// shows the remote folder below "/sync/". The owner inserts the columns
// (0: the display text, 1: the local folder) and decides what a tick
// (EVT_CHECKLIST_CHECK_CLICKED) means. The local folder's column takes the
// width the list has left, and the row under the mouse shows its whole
// local folder as a tip: a path is cut at its end when the column is too
// narrow, and the end is the part that tells folders apart.
//
// Ownership: the control owns its rows and their folder records.
// Thread rule: GUI thread only. Never throws.
#pragma once

#include "monitor/dialogs/BackupDirectoryItems.h"
#include "monitor/dialogs/SortableListCtrl.h"

class OVMBackupDirectoryListCtrl : public CheckListCtrl {
 public:
  static constexpr int kId = 10040;

  // A virtual report list (the style gets wxLC_REPORT and wxLC_VIRTUAL).
  OVMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                             const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxLC_VIRTUAL,
                             const wxValidator& validator = wxDefaultValidator, const wxString& name = "listCtrl");
  ~OVMBackupDirectoryListCtrl() override;

  // The item array itself, not a copy: it lives as long as the control,
  // its items until the next Clear.
  BackupDirectoryItemArray& GetItems() { return rows_.array(); }

  // Shows no rows, deletes every item's folder record and hands every item
  // back to the pool for the next insertions; redraws.
  void Clear();

  // Adds a row for config (taken over) in its place by CompareItems; does
  // not redraw. Its index, -1 when no item could be had (config is then
  // deleted).
  int AddDirectory(BackupDirectoryConfig* config, const char* displayText, int unchecked);
  // The row showing exactly displayText gets unchecked and config (taken
  // over), and the list redraws: true. None: false, config stays the
  // caller's.
  bool UpdateDirectory(BackupDirectoryConfig* config, const char* displayText, int unchecked);
  // The row of the event's index; null past the end.
  BackupDirectoryItem* GetItem(const wxListEvent& event) const;
  // The record of the first selected row; null when none is selected.
  BackupDirectoryConfig* GetSelectedDirectory() const;
  // The checked rows' records as copies (BackupDirectoryItems::
  // GetDirectories); the row count.
  int GetDirectories(ConfigList<BackupDirectoryConfig>& out) const { return rows_.GetDirectories(out); }

  // The column sort's order of a and b under the control's sort state.
  static int CompareByColumn(BackupDirectoryItem* a, BackupDirectoryItem* b, void* control);
  // The insertion order: basePath of newItem against other's, whatever the
  // sort state.
  static int CompareItems(OVMBackupDirectoryListCtrl* control, BackupDirectoryItem* newItem,
                          BackupDirectoryItem* other);

  // True when some item's directoryName has exactly path's bytes; false for
  // null. Case, separators and a trailing "/" all count.
  bool ContainsPath(const char* path) const { return rows_.ContainsPath(path); }

  // The tip the rows' window shows: the local folder of the row under the
  // mouse, "" over no row.
  wxString FolderTip() const { return tip_; }

  // The virtual list's cells, public so that owners and tests read what a
  // row shows.
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;

 protected:
  void SortItems() override;

 private:
  // Gives the last column the rows' width the others leave (never less than
  // it was given), once the list has laid itself out.
  void FitLastColumn();
  // The window that draws the rows, below the header: its client width
  // leaves out a vertical scroll bar, and a tip shows only over it. The
  // control itself when it has none.
  wxWindow* RowsWindow();
  void OnMotion(wxMouseEvent& event);

  BackupDirectoryItems rows_;
  wxString tip_;
  // The last column's width as the owner gave it, measured at the first fit.
  int lastColumnMinimum_ = 0;
};

class SyncFoldersList : public OVMBackupDirectoryListCtrl {
 public:
  static constexpr int kId = 10146;

  SyncFoldersList(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VIRTUAL,
                  const wxValidator& validator = wxDefaultValidator, const wxString& name = "listCtrl")
      : OVMBackupDirectoryListCtrl(parent, id, position, size, style, validator, name) {}

  // Shows config (taken over) under SyncDisplayPath of its basePath,
  // unchecked when it has no local folder: replaces the row of that text,
  // or adds one.
  void AddSyncFolder(BackupDirectoryConfig* config);
};

// SyncDisplayPath (BackupDirectoryItems.h) as the list shows it.
wxString SyncDisplayPathText(const CStr& path);
