// The rows of the folder lists (OVMBackupDirectoryListCtrl, SyncFoldersList)
// apart from the window: the pooled item array in row order, the column
// sort's order under a sort state, the insertion order and the lookup of a
// local folder.
//
// Texts compare byte by byte (unsigned, no case folding, no locale): paths
// on Linux are byte strings, and two folders whose names differ only in
// case are two folders.
//
// Ownership: the array's pool owns the item objects (reused after Clear);
// each item owns its folder record.
// Thread rule: one thread (the GUI thread); no locking. Never throws.
#pragma once

#include <string>

#include "config/BackupJobConfig.h"
#include "foundation/containers/TamberArrayLAS.h"
#include "foundation/strings/CStr.h"

// One row: its folder record (owned), its check flag (0 checked, anything
// else unchecked) and the text of its first column.
struct BackupDirectoryItem {
  BackupDirectoryItem() = default;
  ~BackupDirectoryItem() { delete config; }
  BackupDirectoryItem(const BackupDirectoryItem&) = delete;
  BackupDirectoryItem& operator=(const BackupDirectoryItem&) = delete;

  BackupDirectoryConfig* config = nullptr;
  int unchecked = 1;
  CStr displayText;
  // The pool's free-list link.
  BackupDirectoryItem* poolLink = nullptr;
};

using BackupDirectoryItemArray = TamberArrayLAS<BackupDirectoryItem, TNullMutex>;

// The sort state of a list the user sorts by its column headers.
struct ListSortState {
  int sortColumn = -1;
  int previousSortColumn = 0;
  bool ascending = true;

  // A click on column's header: another column becomes the sort column
  // (ascending) and the old one the previous sort column; the same column
  // flips the direction.
  void Click(int column);
};

// -1, 0 or 1: the byte order of two UTF-8 texts (a prefix sorts first).
int CompareBytes(const CStr& a, const CStr& b);

// The shown form of a sync folder's remote path: below "/sync/" the path
// normalised ('/' separators, no doubled or trailing ones) without that
// prefix; "/sync" itself gives ""; any other path is shown as it is.
std::string SyncDisplayPath(CStr path);

class BackupDirectoryItems {
 public:
  BackupDirectoryItems();
  BackupDirectoryItems(const BackupDirectoryItems&) = delete;
  BackupDirectoryItems& operator=(const BackupDirectoryItems&) = delete;

  // The array itself: row order.
  BackupDirectoryItemArray& array() { return items_; }
  int Count() const { return items_.GetCount(); }
  // Null outside the array.
  BackupDirectoryItem* At(int row) const { return items_.GetAt(row); }

  // A pooled item for config (taken over), appended and then moved up past
  // every item it sorts before by CompareNew, stopping at the first one it
  // does not: a list the user has not re-sorted stays in ascending basePath
  // order with a new item behind its equals. Its row, or -1 when no item
  // could be had (config is then deleted).
  int Add(BackupDirectoryConfig* config, const char* displayText, int unchecked);
  // The first item whose displayText has exactly displayText's bytes gets
  // unchecked and config (taken over; the old record is deleted): true. No
  // such item: false, and config stays with the caller.
  bool Update(BackupDirectoryConfig* config, const char* displayText, int unchecked);
  // Empties out (deleting its records), then appends a copy of the record of
  // every checked item in row order, each directoryName without one trailing
  // '\' or '/' (never the '/' of the root "/" itself). The item count.
  int GetDirectories(ConfigList<BackupDirectoryConfig>& out) const;
  // Deletes every item's record and hands every item back to the pool.
  void Clear();
  // True when some item's directoryName has exactly path's bytes; false for
  // null.
  bool ContainsPath(const char* path) const;
  // Sorts by CompareByColumn, unless the rows are in that order already.
  void Sort(const ListSortState& state);

  // The column sort's order: the sort column decides (0 basePath, 1
  // directoryName, any other nothing), the previous sort column breaks a
  // tie; the whole result is negated when descending.
  static int CompareByColumn(const BackupDirectoryItem* a, const BackupDirectoryItem* b, const ListSortState& state);
  // The insertion order: the basePath bytes of the new item against the
  // other's.
  static int CompareNew(const BackupDirectoryItem* newItem, const BackupDirectoryItem* other);

 private:
  BackupDirectoryItemArray items_;
};
