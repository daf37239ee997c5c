// What the restore dialogs decide apart from their windows: the file list's
// rows (display name, picture, times) and their order, the restore list's
// totals line, the row that stays selected after a removal, and the
// entries the service's restore list would refuse.
//
// Thread rule: none of these keeps state between calls; any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class DirectoryEntry;
class RestoreFileList;
struct RestoreFileInfo;

// One row of a restore dialog's file list.
struct RestoreFileListData {
  CStr name;  // the display name: an archived version's name without its prefix
  CStr path;  // the file's full path in the restore source
  bool hasResourceFork = false;
  int64 size = 0;
  int64 time = 0;     // Unix seconds of the third column; 0 shows nothing
  int64 deleted = 0;  // Unix seconds of archiving; 0 when not archived
};

// The row of entry listed at path. *category is the file-type picture
// (0 to 18) of the display name.
RestoreFileListData MakeRestoreFileRow(const char* path, const DirectoryEntry& entry, bool hasResourceFork,
                                       int* category);

// The file list's sort keys: clicking a column's header sorts by it,
// ascending, and a second click on the same column turns the order round;
// rows equal by the column keep the order of the column sorted before.
struct RestoreFileSort {
  int column = 0;
  int previousColumn = 0;
  bool ascending = true;

  void Click(int clickedColumn);
  // Below 0 when a comes first. Columns: 0 name (case ignored), 1 size,
  // 2 time, 3 deleted time.
  int Compare(const RestoreFileListData& a, const RestoreFileListData& b) const;
};

// "Total files to restore: %d", with " (size)" while the restore list has
// entries.
CStr FormatRestoreTotals(int fileCount, int listEntries, int64 totalSize);

// The row to select after the rows selected (indexes in ascending order) of
// rowCount rows were removed: the one just above the place of the last
// removed row, else the first; -1 when no row is left.
long RowToSelectAfterRemoval(long rowCount, const std::vector<long>& selected);

// Whether the service takes the entry into a restore: its target folder an
// absolute path of safe names, and for a file a safe target name and a
// safe source name (not empty, ".", "..", without '/' or NUL).
bool IsAcceptedRestoreEntry(const RestoreFileInfo& entry);

// Adds one entry to list as RestoreFileList::AddFile does, unless the
// service would refuse it; a refused entry is left out and false returned,
// so that a list handed to the service is always taken whole.
bool AddAcceptedRestoreFile(RestoreFileList& list, const char* remotePath, const char* localPath, bool isDir,
                            bool hasResourceFork, int64 lastModified, bool isLocalRestore, int64 fileSize, int tag);

// The box text naming the entries left out ("" for none).
CStr DescribeRefusedRestoreNames(const std::vector<std::string>& names);
