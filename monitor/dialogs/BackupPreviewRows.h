// The rows of the backup preview: what a file-by-file backup job would do
// if it ran now (new, updated, unchanged files) and the backed-up files no
// longer present locally, their texts, colours and order, the summary
// line, and the unchanged rows hidden and shown again.
//
// Ownership: rows point into the opener's search result and deleted-file
// list, which must outlive them. Thread rule: one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class BackupThreadSearchData;
class DeletedFileList;
struct BackupFile;
struct DeletedFileInfo;

struct PreviewRow {
  const BackupFile* file = nullptr;        // a found file, or
  const DeletedFileInfo* deleted = nullptr;  // a backed-up file gone locally
  // The "Remote Path" sort's keys, kept in the row: a sort of a million rows
  // otherwise waits on memory for the file's record at every compare. The
  // remote folder is the search's pooled text, one for all the files of a
  // folder (a deleted entry's: its whole path, the folder before the last
  // '/'); the name is the file's, or the deleted path's last part.
  const char* remoteFolder = nullptr;
  const char* name = nullptr;
};

// A row's text colour.
struct PreviewColour {
  unsigned char red;
  unsigned char green;
  unsigned char blue;
  bool operator==(const PreviewColour&) const = default;
};

struct PreviewSummary {
  int deleted = 0;
  int added = 0;
  int updated = 0;
  int unchanged = 0;
  int64 total = 0;  // bytes of the new and updated files
};

PreviewSummary SummarisePreview(const BackupThreadSearchData& found, const DeletedFileList& deleted);
// "%d deleted, %d new, %d updated, %s total."
CStr FormatPreviewSummary(const PreviewSummary& summary);

// Columns: 0 "Local Path", 1 "Size", 2 "Status", 3 "Remote Path".
class BackupPreviewRows {
 public:
  // Every found file of a status other than 0, then every deleted entry;
  // sorted. With hideUnchanged the unchanged files go straight to the
  // hidden rows, unsorted: the rows then stand as filling, sorting and
  // hiding them would leave them, and showing them again sorts them all.
  void SetPreviewData(const BackupThreadSearchData& found, const DeletedFileList& deleted,
                      bool hideUnchanged = false);
  // Hiding takes the unchanged files out and leaves the rest in their
  // order; showing brings them back and sorts.
  void SetHideUnchanged(bool hide);
  // A header click: the column sorts ascending, a second click turns the
  // order round; ties go by the column sorted before.
  void Click(int column);
  void Sort();

  int Count() const { return static_cast<int>(shown_.size()); }
  // "" for a row outside the shown rows.
  std::string Text(int row, int column) const;
  PreviewColour Colour(int row) const;
  // Below 0 when a comes first. OVException 119 xUnknownColumn "Unexpected
  // sort column" for a column outside 0 to 3.
  int Compare(const PreviewRow& a, const PreviewRow& b) const;

  int sortColumn = 3;
  int previousSortColumn = 2;
  bool ascending = true;

 private:
  std::vector<PreviewRow> shown_;
  std::vector<PreviewRow> hidden_;
};
