#include "monitor/dialogs/BackupPreviewRows.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPath.h"
#include "foundation/system/TamberTime.h"

namespace {

constexpr int kStatusNew = 2;
constexpr int kStatusUpdated = 3;
constexpr int kStatusUnchanged = 4;

const char* StatusText(int status) {
  switch (status) {
    case 1:
      return "Unknown";
    case kStatusNew:
      return "New";
    case kStatusUpdated:
      return "Updated";
    case kStatusUnchanged:
      return "Unchanged";
    default:
      return "";
  }
}

int StatusRank(const PreviewRow& row) {
  if (row.file == nullptr) return 0;
  switch (row.file->fileStatus) {
    case kStatusUnchanged:
      return 1;
    case kStatusUpdated:
      return 2;
    case kStatusNew:
      return 3;
    case 1:
      return 5;
    default:
      return 6;
  }
}

int Sign(int64 value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int CompareText(const char* a, const char* b) { return Sign(strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "")); }

// A row's remote folder as a part of a text (a deleted entry's: before its
// last '/'), read in place: a sort of a million rows compares it some
// twenty million times.
struct TextPart {
  const char* text;
  size_t length;
};

TextPart RemoteFolder(const PreviewRow& row) {
  if (row.file != nullptr) return {row.remoteFolder, std::strlen(row.remoteFolder)};
  // The deleted entry's name follows its last '/'.
  return {row.remoteFolder, row.name > row.remoteFolder ? static_cast<size_t>(row.name - row.remoteFolder - 1) : 0};
}

// As strcasecmp of the two parts as texts of their own.
int CompareParts(const TextPart& a, const TextPart& b) {
  const size_t common = a.length < b.length ? a.length : b.length;
  if (const int byText = common > 0 ? strncasecmp(a.text, b.text, common) : 0) return Sign(byText);
  return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

const char* DeletedName(const DeletedFileInfo& entry) {
  const char* slash = std::strrchr(entry.path, '/');
  return slash != nullptr ? slash + 1 : entry.path;
}

PreviewRow FileRow(const BackupFile* file) {
  return {file, nullptr, file->remotePath != nullptr ? file->remotePath : "",
          file->filename != nullptr ? file->filename : ""};
}

PreviewRow DeletedRow(const DeletedFileInfo* entry) { return {nullptr, entry, entry->path, DeletedName(*entry)}; }

int CompareColumn(int column, const PreviewRow& a, const PreviewRow& b) {
  switch (column) {
    case 0:
      if ((a.file != nullptr) != (b.file != nullptr)) return a.file != nullptr ? -1 : 1;
      if (a.file == nullptr) return 0;
      if (const int byFolder = CompareText(a.file->localPath, b.file->localPath)) return byFolder;
      return CompareText(a.file->filename, b.file->filename);
    case 1: {
      const int64 sizeA = a.file != nullptr ? a.file->fileSize : -1;
      const int64 sizeB = b.file != nullptr ? b.file->fileSize : -1;
      return sizeA < sizeB ? -1 : (sizeA > sizeB ? 1 : 0);
    }
    case 2:
      return Sign(StatusRank(a) - StatusRank(b));
    case 3: {
      // Two files of one folder share its text.
      const bool sameFolder = a.file != nullptr && b.file != nullptr && a.remoteFolder == b.remoteFolder;
      if (!sameFolder) {
        if (const int byFolder = CompareParts(RemoteFolder(a), RemoteFolder(b))) return byFolder;
      }
      return CompareText(a.name, b.name);
    }
    default:
      throw OVException(xUnknownColumn, __FILE__, __LINE__, "ComparePreviewListItems", "xUnknownColumn", nullptr,
                        "Unexpected sort column");
  }
}

}  // namespace

PreviewSummary SummarisePreview(const BackupThreadSearchData& found, const DeletedFileList& deleted) {
  PreviewSummary summary;
  auto& files = const_cast<BackupThreadSearchData&>(found).fileList;
  for (BackupFile* file = files.GetFirst(); file != nullptr; file = files.GetNext(file)) {
    if (file->fileStatus == kStatusNew) {
      ++summary.added;
      summary.total += file->fileSize;
    } else if (file->fileStatus == kStatusUpdated) {
      ++summary.updated;
      summary.total += file->fileSize;
    } else if (file->fileStatus == kStatusUnchanged) {
      ++summary.unchanged;
    }
  }
  summary.deleted = const_cast<DeletedFileList&>(deleted).files.GetCount();
  return summary;
}

CStr FormatPreviewSummary(const PreviewSummary& summary) {
  return CStr::FromFormat("%d deleted, %d new, %d updated, %s total.", summary.deleted, summary.added,
                          summary.updated, static_cast<const char*>(FormatByteSize(summary.total, false)));
}

void BackupPreviewRows::SetPreviewData(const BackupThreadSearchData& found, const DeletedFileList& deleted,
                                       bool hideUnchanged) {
  shown_.clear();
  hidden_.clear();
  auto& files = const_cast<BackupThreadSearchData&>(found).fileList;
  for (BackupFile* file = files.GetFirst(); file != nullptr; file = files.GetNext(file)) {
    if (file->fileStatus == 0) continue;
    if (hideUnchanged && file->fileStatus == kStatusUnchanged) {
      hidden_.push_back(FileRow(file));
    } else {
      shown_.push_back(FileRow(file));
    }
  }
  auto& gone = const_cast<DeletedFileList&>(deleted).files;
  for (DeletedFileInfo* entry = gone.GetFirst(); entry != nullptr; entry = gone.GetNext(entry)) {
    shown_.push_back(DeletedRow(entry));
  }
  // Only the shown rows are sorted (a million unchanged rows took most of
  // the opening). The hidden ones come back from the last, so they are
  // kept from the last to the first: they return in the search's order,
  // after the shown rows, and the stable sort then puts them, ties
  // included, where sorting them at the start would have.
  std::reverse(hidden_.begin(), hidden_.end());
  Sort();
}

void BackupPreviewRows::SetHideUnchanged(bool hide) {
  if (hidden_.empty() && hide) {
    // One pass: the kept rows close up in their order and the unchanged
    // ones go to the hidden rows from the last to the first, as taking
    // them out one by one would leave them, without moving the rows after
    // each one every time (a million rows took a minute).
    auto unchanged = [](const PreviewRow& row) {
      return row.file != nullptr && row.file->fileStatus == kStatusUnchanged;
    };
    for (size_t i = shown_.size(); i-- > 0;) {
      if (unchanged(shown_[i])) hidden_.push_back(shown_[i]);
    }
    shown_.erase(std::remove_if(shown_.begin(), shown_.end(), unchanged), shown_.end());
  } else if (!hidden_.empty() && !hide) {
    while (!hidden_.empty()) {
      shown_.push_back(hidden_.back());
      hidden_.pop_back();
    }
    Sort();
  }
}

void BackupPreviewRows::Click(int column) {
  ascending = column != sortColumn ? true : !ascending;
  previousSortColumn = sortColumn;
  sortColumn = column;
  Sort();
}

int BackupPreviewRows::Compare(const PreviewRow& a, const PreviewRow& b) const {
  int result = CompareColumn(sortColumn, a, b);
  // The column clicked twice is its own previous column: one compare by it
  // is enough (following it round again would never end on a tie).
  if (result == 0 && previousSortColumn != sortColumn) result = CompareColumn(previousSortColumn, a, b);
  return ascending ? result : -result;
}

void BackupPreviewRows::Sort() {
  auto less = [this](const PreviewRow& a, const PreviewRow& b) { return Compare(a, b) < 0; };
  if (!std::is_sorted(shown_.begin(), shown_.end(), less)) std::stable_sort(shown_.begin(), shown_.end(), less);
}

std::string BackupPreviewRows::Text(int row, int column) const {
  if (row < 0 || row >= Count()) return std::string();
  const PreviewRow& r = shown_[static_cast<size_t>(row)];
  if (r.file == nullptr) {
    if (column == 2) return "Deleted";
    if (column == 3) return r.deleted->path;
    return std::string();
  }
  switch (column) {
    case 0:
      return static_cast<const char*>(JoinPath(r.file->localPath, r.file->filename));
    case 1:
      return static_cast<const char*>(FormatByteSize(r.file->fileSize, false));
    case 2:
      return StatusText(r.file->fileStatus);
    case 3:
      return static_cast<const char*>(JoinPath(r.file->remotePath, r.file->filename));
    default:
      return std::string();
  }
}

PreviewColour BackupPreviewRows::Colour(int row) const {
  if (row < 0 || row >= Count()) return {0, 0, 0};
  const PreviewRow& r = shown_[static_cast<size_t>(row)];
  if (r.file == nullptr) return {255, 0, 0};
  switch (r.file->fileStatus) {
    case kStatusNew:
      return {35, 142, 35};  // the toolkit's "FOREST GREEN"
    case kStatusUpdated:
      return {255, 0, 255};  // "MAGENTA"
    case kStatusUnchanged:
      return {128, 128, 128};
    default:
      return {0, 0, 0};
  }
}
