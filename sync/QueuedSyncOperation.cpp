/*
 * Holds the data of one queued sync request, with its id, its age and the comparison that finds an
 * equal request.
 */
#include "sync/QueuedSyncOperation.h"

#include <time.h>

#include "foundation/errors/OVException.h"

// The event pointer is taken over, so the caller must not delete it; the folder is copied.
QueuedSyncOperation::QueuedSyncOperation(const BackupDirectoryConfig& folder, OrvaneBase* disk,
                                         SyncFileSystemEvent* event, bool resetDatabase)
    : id(NextId()),
      config(std::make_unique<BackupDirectoryConfig>(folder, false)),
      disk(disk),
      fileSystemEvent(event),
      resetDatabase(resetDatabase),
      startTime(static_cast<int64>(time(nullptr))) {}

int64 QueuedSyncOperation::GetElapsedTime() const { return static_cast<int64>(time(nullptr)) - startTime; }

bool QueuedSyncOperation::IsLike(const SyncFileSystemEvent* event) const {
  // Comes before the file test, so a request without an event answers false even for a file event.
  if (fileSystemEvent == nullptr || event == nullptr) return false;
  if (event->fse == fseFile)
    throw OVException(xAssertFailed, __FILE__, __LINE__, "QueuedSyncOperation::IsLike", "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "evt->fse != fseFile");
  return *fileSystemEvent == *event;
}

// fetch_add returns the value before the addition, so the first id is 1, and threads asking at
// once get different ids.
int QueuedSyncOperation::NextId() {
  static std::atomic<int> counter{0};
  return counter.fetch_add(1) + 1;
}
