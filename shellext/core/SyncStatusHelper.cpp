#include "shellext/core/SyncStatusHelper.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <thread>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "sync/SyncUtil.h"

namespace {

// Open attempts of a database that exists: a sync pass may hold it locked
// for a moment.
constexpr int kOpenAttempts = 4;
constexpr int kOpenRetryMilliseconds = 100;

// The text that the engine puts into the names of conflict copies.
constexpr const char* kConflictMark = " - Conflict ";

// A "now" that makes the reader rule close at once, whatever the idle time.
constexpr int64_t kCloseNow = std::numeric_limits<int64_t>::max();

bool Exists(const CStr& path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The part before the last '/'; "" when there is none or it is the root.
CStr ParentFolder(const CStr& path) {
  const int slash = path.ReverseFind('/');
  if (slash <= 0) return CStr();
  CStr parent;
  path.Left(slash, parent);
  return parent;
}

CStr LastComponent(const CStr& path) {
  const int slash = path.ReverseFind('/');
  if (slash < 0) return path;
  CStr name;
  path.Mid(slash + 1, path.Len() - slash - 1, name);
  return name;
}

void Trace(const CStr& path, const char* text) {
  OV_DEBUG_PRINT(4, "SyncUtil::GetFileOrDirectoryStatus(\"%s\"): %s", static_cast<const char*>(path), text);
}

}  // namespace

SyncDBSlot::SyncDBSlot() { reader.db = std::make_unique<SyncDB>(true); }

SyncStatusHelper::SyncStatusHelper(Clock clock) : clock(std::move(clock)) {}

SyncStatusHelper::~SyncStatusHelper() = default;

int64_t SyncStatusHelper::Now() const {
  if (clock) return clock();
  return static_cast<int64_t>(std::time(nullptr));
}

bool SyncStatusHelper::IsDatabaseOpen() {
  std::lock_guard<std::mutex> hold(lock);
  return current.reader.db->IsOpen();
}

int SyncStatusHelper::SearchCount() {
  std::lock_guard<std::mutex> hold(lock);
  return searches;
}

void SyncStatusHelper::RememberPath(SyncDBSlot& slot, const CStr& folder) {
  slot.root = folder;
  slot.rootWithSlash = folder;
  if (!slot.rootWithSlash.EndsWithChar('/')) slot.rootWithSlash += '/';
  slot.lastUsed = Now();
  std::lock_guard<std::mutex> hold(slot.reader.lock);
  slot.reader.folder = folder;
  slot.reader.openedAt = slot.lastUsed;
}

bool SyncStatusHelper::IsUnderRoot(const SyncDBSlot& slot, const CStr& path) {
  if (slot.rootWithSlash.IsEmpty()) return false;
  CStr withSlash = path;
  if (!withSlash.EndsWithChar('/')) withSlash += '/';
  return withSlash.StartsWith(slot.rootWithSlash);
}

void SyncStatusHelper::CloseSyncDB(SyncDBSlot& slot) { SyncUtil::DiscardDatabaseIfMarked(slot.reader, kCloseNow); }

SyncDB* SyncStatusHelper::OpenSyncDB(SyncDBSlot& slot) {
  const CStr path = SyncDB::PathInFolder(slot.root);
  SyncDB& db = *slot.reader.db;
  if (!db.IsOpen()) {
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
      try {
        db.Open(path);
        break;
      } catch (OVException&) {
        if (attempt == kOpenAttempts) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpenRetryMilliseconds));
      }
    }
    if (!db.IsOpen()) return nullptr;
  }
  // Read on every find: the engine may mark the file while it is open here.
  if (db.GetMeta(SyncDB::kMetaDeleteAsap).Equals(SyncDB::kMetaDeleteAsapValue)) {
    db.Close();
    unlink(path);
    return nullptr;
  }
  return &db;
}

SyncDB* SyncStatusHelper::FindAndOpenSyncDB(const CStr& startPath) {
  OV_ASSERT(!startPath.IsEmpty());
  CStr folder = startPath;
  const int64_t now = Now();
  if (!(now - current.lastUsed < kReuseSeconds && IsUnderRoot(current, startPath))) {
    CloseSyncDB(current);
    if (now - lastMiss.lastUsed < kReuseSeconds && startPath.EqualsCStr(lastMiss.root)) return nullptr;
  } else {
    folder = current.root;
  }
  ++searches;
  while (folder.NotEmpty()) {
    if (Exists(SyncDB::PathInFolder(folder))) {
      try {
        RememberPath(current, folder);
        return OpenSyncDB(current);
      } catch (OVException&) {
        RememberPath(lastMiss, startPath);
        return nullptr;
      }
    }
    folder = ParentFolder(folder);
  }
  RememberPath(lastMiss, startPath);
  return nullptr;
}

SyncOverlayStatus SyncStatusHelper::GetFileStatus(const CStr& path, SyncDB& db) {
  if (db.IsFileInProgress(path)) return SyncOverlayStatus::InProgress;
  std::unique_ptr<SyncDirectoryFile> record = db.GetSyncDirectoryFile(path);
  if (record != nullptr) {
    struct stat st;
    const int64_t size = stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    if (size == record->fileSize) return SyncOverlayStatus::Synced;
  }
  // The modification time is not compared: the engine keeps the online
  // disk's time, which need not be the local file's.
  return SyncOverlayStatus::InProgress;
}

SyncOverlayStatus SyncStatusHelper::GetFileOrDirectoryStatus(const char* given) {
  std::lock_guard<std::mutex> hold(lock);
  CStr path(given != nullptr ? given : "");
  if (path.EndsWithChar('/')) {
    CStr shorter;
    path.Left(path.Len() - 1, shorter);
    path = shorter;
  }
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    SyncDB* db = FindAndOpenSyncDB(path);
    if (db == nullptr) {
      Trace(path, "Sync DB not found");
      return SyncOverlayStatus::None;
    }
    if (db->IsFileOrDirectoryExcludedRecursive(path, current.root) ||
        SyncUtil::IsMacSystemFolderName(LastComponent(path))) {
      Trace(path, "ignoring folder");
      return SyncOverlayStatus::None;
    }
    // A folder counts as synced without a record of its own.
    return db->IsDirectoryInProgress(path) ? SyncOverlayStatus::InProgress : SyncOverlayStatus::Synced;
  }

  const CStr parent = ParentFolder(path);
  if (parent.IsEmpty()) {
    Trace(path, "no parent folder found.");
    return SyncOverlayStatus::None;
  }
  SyncDB* db = FindAndOpenSyncDB(parent);
  if (db == nullptr) {
    Trace(path, "Sync DB not found.");
    return SyncOverlayStatus::None;
  }
  // Only the part below the sync root counts: a sync folder that lies inside
  // a folder whose name carries the mark is not a conflict as a whole.
  CStr below;
  path.Mid(current.rootWithSlash.Len(), path.Len() - current.rootWithSlash.Len(), below);
  if (below.FindString(kConflictMark) >= 0) {
    Trace(path, "Found conflicted file.");
    return SyncOverlayStatus::Conflicted;
  }
  if (db->IsFileOrDirectoryExcludedRecursive(path, current.root) ||
      SyncUtil::IsIgnoredSyncFileName(LastComponent(path))) {
    Trace(path, "ignoring file");
    return SyncOverlayStatus::None;
  }
  return GetFileStatus(path, *db);
}

void SyncStatusHelper::OnIdleTimer() {
  std::lock_guard<std::mutex> hold(lock);
  SyncUtil::DiscardDatabaseIfMarked(current.reader, Now());
}

void SyncStatusHelper::CloseCurrent() {
  std::lock_guard<std::mutex> hold(lock);
  CloseSyncDB(current);
}
