// FileTypesList: the file types of a folder with a tick box each: one row
// per extension the file counter met (".txt", "" for names without one) and
// per file-type group ("GROUP-5"), with the number of files, their total
// size and, for a group, the extensions seen in it. The backup selection
// dialog fills it from the service's counts and ticks; the sync folder
// options tick whole groups with it.
//
// The list never decides a tick on its own in the selection dialog: a click
// raises the check event and the service answers with the new state.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/IBackupSelectionView.h"
#include "foundation/strings/CStr.h"
#include "monitor/dialogs/SortableListCtrl.h"

class BackupDirectoryConfig;
class TamberStringArray;

class FileTypesList : public CheckListCtrl {
 public:
  // Picture slots of the tick states.
  static constexpr int kImageUnchecked = 0;
  static constexpr int kImageChecked = 1;
  static constexpr int kImageCheckedByGroup = 2;

  // The list starts sorted by nothing, its first header click ascending and
  // later ones flipping; the key columns read "ascending" backwards.
  FileTypesList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                const wxString& name);

  // Counts of key (any letter case finds the row). A row already there takes
  // count and size and the extensions it does not list yet; a new row
  // (state 1) keeps the first 19 characters of key and goes to its place:
  // groups first, then keys in byte order. extensions may be null and stays
  // the caller's.
  void UpdateFileTypeCount(const char* key, int count, int64 size, const TamberStringArray* extensions);
  // Tick state of key's row (0 ticked, 1 not, 2 through its group); a
  // group's member rows follow first (2 when the group is ticked, else 1).
  // No row for key: nothing at all.
  void UpdateFileTypeChecked(const char* key, int state);
  // Every row gone; the refresh flag is left as it is.
  void ClearFileTypes();
  // A row for group at its place, without counts.
  void AddGroupItem(int group, int state);
  // The key of row index; "" past the end.
  CStr GetItemKey(long index) const;
  // State 0 becomes 1, 1 and 2 become 0.
  void ToggleItem(long index);
  // The record's excludeDirectories becomes the ticked group keys, in row
  // order.
  void GetCheckedGroups(BackupDirectoryConfig& record) const;

  bool NeedsRefresh() const { return needsRefresh_; }
  void ClearNeedsRefresh() { needsRefresh_ = false; }

  int RowCount() const { return static_cast<int>(rows_.size()); }
  // Row index in display order; null past the end.
  const FileTypeCounts* Row(long index) const;

  wxString OnGetItemText(long row, long column) const override;
  int OnGetItemImage(long row) const override;

  // The display order under state: group rows above extension rows in any
  // direction; columns 0 and 3 by key bytes, reversed, 1 by count, 2 by
  // size; the previous column breaks a tie; descending negates all but the
  // group rule. <0, 0 or >0.
  static int Compare(const FileTypeCounts& a, const FileTypeCounts& b, const ListSortState& state);

 protected:
  void SortItems() override;

 private:
  FileTypeCounts* Find(const char* key) const;
  // Appends row and moves it forward past every row that belongs after it.
  void Insert(std::unique_ptr<FileTypeCounts> row);
  void Changed();

  std::vector<std::unique_ptr<FileTypeCounts>> rows_;
  // Lower-case key to row.
  std::unordered_map<std::string, FileTypeCounts*> byKey_;
  bool needsRefresh_ = false;
};
