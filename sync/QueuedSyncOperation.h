// QueuedSyncOperation: one queued sync request of an online disk's sync
// manager: which sync folder, what change caused it (or none for the whole
// folder), whether the pass starts from an empty database, and the progress
// a running pass keeps.
//
// The request is also the restore task's progress record for the pass's
// downloads (RestoreProgressObserver): its cancel flag is the one the
// downloads poll, and its byte counter holds the bytes they wrote.
//
// Ownership: the request owns its folder configuration copy and its event;
// the online disk is not owned and must outlive the request.
// Thread rule: the sync manager's thread builds, queues and runs it; any
// thread may cancel it and read its progress (atomic values, and the
// observer's own lock). Nothing here throws except an allocation failure.
#pragma once

#include <atomic>
#include <memory>

#include "backup/jobs/RestoreTask.h"
#include "config/BackupJobConfig.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "sync/SyncFileSystemEvent.h"

class OrvaneBase;

class QueuedSyncOperation : public RestoreProgressObserver {
 public:
  // The operation type every sync request reports.
  static constexpr int kOperationSync = 26;

  // Takes a copy of folder (flags not kept) and ownership of event (may be
  // null: the whole folder). disk is not owned. startTime is set to now.
  QueuedSyncOperation(const BackupDirectoryConfig& folder, OrvaneBase* disk, SyncFileSystemEvent* event,
                      bool resetDatabase);
  virtual ~QueuedSyncOperation() = default;
  QueuedSyncOperation(const QueuedSyncOperation&) = delete;
  QueuedSyncOperation& operator=(const QueuedSyncOperation&) = delete;

  // The planned byte total of the running pass.
  virtual int64 GetMaxProgress() const { return maxProgress.load(); }
  // Bytes done: those the downloads wrote plus those the pass itself did.
  virtual int64 GetTotalProgress() { return GetBytes() + jobBytes.load(); }
  // Seconds since the request was queued.
  virtual int64 GetElapsedTime() const;

  // True when both carry an event and the events are equal (folder events
  // only: the queue holds nothing else). Throws 89 "evt->fse != fseFile"
  // for a file event.
  bool IsLike(const SyncFileSystemEvent* event) const;

  // The cancel flag: any thread sets it, the pass stops at its next check.
  void RequestCancel() { Cancel(); }
  bool IsCancelRequested() const { return IsCancelled(); }

  const int id;  // unique within the process, never reused
  const int opType = kOperationSync;
  const std::unique_ptr<BackupDirectoryConfig> config;
  OrvaneBase* const disk;
  const std::unique_ptr<SyncFileSystemEvent> fileSystemEvent;
  const bool resetDatabase;
  const int64 startTime;
  // The account (SID text) whose file rights every local write and delete
  // of the pass uses; "" lets the pass take the local root's owner when
  // the process runs as root.
  CStr ownerSID;

  // Bytes done by the pass itself (uploads, skipped and in-step files) and
  // the planned byte total; the downloads count in the observer.
  std::atomic<int64> jobBytes{0};
  std::atomic<int64> maxProgress{0};

 private:
  static int NextId();
};
