// SelectedFileList: the files of the folder selected in the backup
// selection dialog, one row per file with a check picture that shows the
// file's check state as the controller sent it. A click on a row's picture
// or Space raises the check list's event (EVT_CHECKLIST_CHECK_CLICKED); the
// list never changes a state itself. Its owner inserts the columns (0 the
// file name, 1 the size).
//
// Ownership: the rows are pooled entries of the list; its pictures are its
// own. Thread rule: GUI thread only. Never throws.
#pragma once

#include <string>
#include <unordered_map>

#include "foundation/containers/TamberArrayLAS.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "monitor/dialogs/SortableListCtrl.h"

// One row: a file of the selected folder.
struct FileListEntry {
  int checkState = 0;
  CStr filename;  // UTF-8, without its folder
  int64 size = 0;
  // The pool's link while the entry is free.
  FileListEntry* poolLink = nullptr;
};

// The list's picture of a file check state: 0 cb_unchecked, 1 cb_checked,
// 2 cb_redx, 3 cb_unchecked_gray.
enum FileStateImage {
  kFileImageUnchecked = 0,
  kFileImageChecked = 1,
  kFileImageRedX = 2,
  kFileImageUncheckedGray = 3,
};

// The picture of a file check state: 0 backed up, 1 folder not selected,
// 2 not on the folder's file list, 3 excluded by hand, 4 excluded by a
// wildcard, 5 type not included, 6 parent excluded; any other unchecked.
int FileStateImageSlot(int checkState);

class SelectedFileList : public CheckListCtrl {
 public:
  // A virtual report list (the style gets wxLC_REPORT and wxLC_VIRTUAL).
  SelectedFileList(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxLC_VIRTUAL,
                   const wxValidator& validator = wxDefaultValidator, const wxString& name = "listCtrl");
  ~SelectedFileList() override;

  // Appends a row (no sorting); filename is UTF-8.
  void AddFile(const char* filename, int64 size, int checkState);
  // No rows; every entry back to the pool.
  void ClearFiles();
  // The row whose file name has exactly filename's bytes (of two such, the
  // one added first) gets checkState and is redrawn; no match: nothing.
  // Found by name in constant time: ticking a folder re-sends the state of
  // every one of its files.
  void SetFileCheckState(const char* filename, int checkState);
  // The file name of row; empty outside the rows.
  CStr GetFileName(long row) const;
  // The check state of row; -1 outside the rows.
  int GetFileCheckState(long row) const;
  int GetFileCount() const { return entries_.GetCount(); }

  // The order of two rows under sortState: the sort column decides, then
  // the previous sort column; names case-insensitively, sizes by value.
  static int CompareFileEntries(FileListEntry* a, FileListEntry* b, void* sortState);

  // The virtual list's cells, public so that owners and tests read what a
  // row shows.
  wxString OnGetItemText(long row, long column) const override;
  int OnGetItemImage(long row) const override;

 protected:
  void SortItems() override;

 private:
  TamberArrayLAS<FileListEntry> entries_;
  // The entries by file name; the pool keeps them in place while rows sort.
  std::unordered_map<std::string, FileListEntry*> byName_;
};
