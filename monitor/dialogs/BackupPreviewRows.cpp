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

// A deleted entry's folder and name: around its last '/'.
std::string DeletedFolder(const DeletedFileInfo& entry) {
  const char* slash = std::strrchr(entry.path, '/');
  return slash != nullptr ? std::string(entry.path, static_cast<size_t>(slash - entry.path)) : std::string();
}

const char* DeletedName(const DeletedFileInfo& entry) {
  const char* slash = std::strrchr(entry.path, '/');
  return slash != nullptr ? slash + 1 : entry.path;
}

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
      const std::string folderA = a.file != nullptr ? a.file->remotePath : DeletedFolder(*a.deleted);
      const std::string folderB = b.file != nullptr ? b.file->remotePath : DeletedFolder(*b.deleted);
      if (const int byFolder = CompareText(folderA.c_str(), folderB.c_str())) return byFolder;
      return CompareText(a.file != nullptr ? a.file->filename : DeletedName(*a.deleted),
                         b.file != nullptr ? b.file->filename : DeletedName(*b.deleted));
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

void BackupPreviewRows::SetPreviewData(const BackupThreadSearchData& found, const DeletedFileList& deleted) {
  shown_.clear();
  hidden_.clear();
  auto& files = const_cast<BackupThreadSearchData&>(found).fileList;
  for (BackupFile* file = files.GetFirst(); file != nullptr; file = files.GetNext(file)) {
    if (file->fileStatus != 0) shown_.push_back({file, nullptr});
  }
  auto& gone = const_cast<DeletedFileList&>(deleted).files;
  for (DeletedFileInfo* entry = gone.GetFirst(); entry != nullptr; entry = gone.GetNext(entry)) {
    shown_.push_back({nullptr, entry});
  }
  Sort();
}

void BackupPreviewRows::SetHideUnchanged(bool hide) {
  if (hidden_.empty() && hide) {
    for (size_t i = shown_.size(); i-- > 0;) {
      if (shown_[i].file != nullptr && shown_[i].file->fileStatus == kStatusUnchanged) {
        hidden_.push_back(shown_[i]);
        shown_.erase(shown_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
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
