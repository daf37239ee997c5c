/*
 * Works out what the restore dialogs show and accept, with no window involved. Rows are built from
 * directory entries and ordered by a two-key sort, while additions to the restore list go through
 * a check that undoes a refused entry. The remaining functions build the texts and pick the next
 * selection.
 */
#include "monitor/dialogs/RestoreFileRows.h"

#include <strings.h>

#include <cstring>

#include "backup/block/RestoreFileList.h"
#include "disk/DirectoryEntry.h"
#include "disk/OnlineDiskTypes.h"
#include "foundation/system/TamberTime.h"

RestoreFileListData MakeRestoreFileRow(const char* path, const DirectoryEntry& entry, bool hasResourceFork,
                                       int* category) {
  RestoreFileListData row;
  const char* fileName = entry.GetFileName();
  bool hidden = false;
  int64 archived = 0;
  CStr plain;
  const bool isArchive = ParseArchiveFileName(fileName, &hidden, &archived, &plain);
  if (isArchive) {
    const char* dash = std::strchr(fileName, '-');
    row.name = dash != nullptr ? dash + 1 : "";
    row.time = entry.GetCreationTime(0);
    row.deleted = archived > 0 ? archived : 0;
  } else {
    row.name = fileName;
    row.time = entry.modifiedTime;
  }
  row.path = path != nullptr ? path : "";
  row.hasResourceFork = hasResourceFork;
  row.size = entry.fileSize;
  if (category != nullptr) {
    // The picture goes by the display name, not the raw one; a category outside 0 to 18 falls back
    // to 0.
    const int found = GetFileTypeCategoryForName(row.name);
    *category = (found >= 0 && found <= 18) ? found : 0;
  }
  return row;
}

void RestoreFileSort::Click(int clickedColumn) {
  // Decided before column is overwritten, as it needs the old one.
  ascending = clickedColumn != column ? true : !ascending;
  previousColumn = column;
  column = clickedColumn;
}

namespace {

// Reduces a 64-bit difference to -1, 0 or 1; a plain cast to int would turn 4294967296 into 0, a
// false tie.
int Sign(int64 value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int CompareBy(int column, const RestoreFileListData& a, const RestoreFileListData& b) {
  switch (column) {
    case 0:
      return Sign(strcasecmp(a.name, b.name));
    case 1:
      return Sign(a.size - b.size);
    case 2:
      return Sign(a.time - b.time);
    case 3:
      return Sign(a.deleted - b.deleted);
    default:
      return 0;
  }
}

}  // namespace

int RestoreFileSort::Compare(const RestoreFileListData& a, const RestoreFileListData& b) const {
  int result = CompareBy(column, a, b);
  if (result == 0) result = CompareBy(previousColumn, a, b);
  // Descending order turns the tie-break round as well.
  return ascending ? result : -result;
}

CStr FormatRestoreTotals(int fileCount, int listEntries, int64 totalSize) {
  CStr line;
  line.Format("Total files to restore: %d", fileCount);
  if (listEntries > 0) {
    line += " (";
    line += FormatByteSize(totalSize, false);
    line += ")";
  }
  return line;
}

// With 10 rows and rows 2 and 5 removed, 8 are left and row 5's place becomes 5 - 1 = 4, so 3 is
// returned, which is old row 4. With nothing selected it is the first row.
long RowToSelectAfterRemoval(long rowCount, const std::vector<long>& selected) {
  const long left = rowCount - static_cast<long>(selected.size());
  if (left <= 0) return -1;
  if (selected.empty()) return 0;
  // The last removed row's place in the shortened list.
  const long place = selected.back() - static_cast<long>(selected.size() - 1);
  return place >= 1 ? place - 1 : 0;
}

bool IsAcceptedRestoreEntry(const RestoreFileInfo& entry) {
  if (!IsSafeDirectoryPath(entry.localPath)) return false;
  if (entry.isDir) return entry.localFileName.IsEmpty() && entry.remoteFileName.IsEmpty();
  return IsSafeLocalName(entry.localFileName) && IsSafeLocalName(entry.remoteFileName);
}

bool AddAcceptedRestoreFile(RestoreFileList& list, const char* remotePath, const char* localPath, bool isDir,
                            bool hasResourceFork, int64 lastModified, bool isLocalRestore, int64 fileSize, int tag) {
  // The check runs on the entry as AddFile built it, so it has to be added first and taken out
  // again if refused.
  RestoreFileInfo* entry =
      list.AddFile(remotePath, localPath, isDir, hasResourceFork, lastModified, isLocalRestore, fileSize, nullptr, 0, tag);
  if (entry == nullptr) return false;
  if (IsAcceptedRestoreEntry(*entry)) return true;
  // Unlink first, then take its size out of totalSize while the entry is still alive, then free
  // it.
  list.Remove(entry);
  list.totalSize -= entry->fileSize;
  delete entry;
  return false;
}

CStr DescribeRefusedRestoreNames(const std::vector<std::string>& names) {
  if (names.empty()) return CStr();
  CStr text("These items have names that cannot be restored and were not added:\n");
  for (size_t i = 0; i < names.size(); ++i) {
    // The line break goes between names, so the text ends without one.
    if (i > 0) text += "\n";
    text += names[i].c_str();
  }
  return text;
}
