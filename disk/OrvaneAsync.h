// OrvaneAsync: the offline operation queue in front of one concrete online
// disk. Changing operations (write, create directory, set attributes, copy,
// move, delete, archive clean-up, consistency check) are accepted at once:
// each becomes a row of the disk's "queuedoperations" table in cache.db (a
// write first lands whole as a local copy in the file cache), and the thread
// "OVAsync" and its helpers carry them out against the disk whenever the
// program is online, retrying failures. Entries, listings and reads through
// the queue answer as if the queue had already run.
//
// Order: writes and attribute changes of different files are carried out
// side by side, up to kParallelOperations at once, so that many small files
// do not wait for each other's round trips to the store; those of one file
// keep their order (the later one starts once the earlier one has left the
// queue). Any other operation (a folder made, a copy, a move, a delete, a
// clean-up, a check) starts once everything queued before it is done, and
// nothing queued after it starts before it is done. While the program is
// offline only the oldest operation is taken (and held): the ones behind it
// stay open to folding.
//
// Life cycle: construct; Start(disk) (the disk is configured: its caches are
// open); SetWatcher; operations from any thread; SetWatcher(nullptr); Stop;
// delete; then the owner deletes the disk.
//
// Durability: a write is accepted (WriteFile returns) once its local copy
// and its row are written, without waiting for the disk: a kill of the
// process loses neither, the system's page cache keeps them. The thread
// "OVFlush" then takes every accepted copy and row to the disk together,
// at most kGroupCommitMilliseconds after the first of them was accepted:
// one flush of the database for many files. SyncAcceptedWrites (a
// program's fsync) asks for that flush now and waits for it; Stop makes it
// too. A power cut before the flush may lose a write that was accepted,
// never half of one: a queued copy found shorter than its row says (its
// data never reached the disk) is not uploaded but kept among the failed
// uploads.
//
// Nothing accepted is lost: a stop, while offline or in the middle of an
// upload, leaves the operation queued (row and local copy) for the next
// start. A failure to reach the store, or the helper host an upload goes
// through (no name resolution, no connection, a time-out, a broken transfer,
// an answer 408, 429 or 5xx), uses up no attempt: the operation waits queued
// as while offline, however long that lasts, and after kWaitShownAfter it is
// shown (SetWaitShownAfter). A helper host that cannot be reached leaves the
// plain upload to the store instead (OrvaneBulk::PrepareFileUpload). A write the store keeps
// refusing is given up after "retryCount" failed attempts while online and
// its local copy is moved to "<cacheDirectory>FailedUploads/FAILED<time>-
// <name>" (made unique when that name is taken), reported as an
// informational exception report (the "exception" event) whose exception
// (16, xFileWriteFailed) names the remote path and whose text names the
// copy. Queued copies found at Start without their operation (a power cut
// took their rows, or a damaged cache.db is set aside and the next one
// starts empty) go there too, named and reported after the file each copy
// notes it holds (kCopyPathNote; the copy's own name on a volume that keeps
// no notes). Only CancelQueuedOperations drops queued work.
//
// Thread rule: every operation may be called from any thread; the queue's
// lock guards every walk and change, and views hold it for their whole walk
// (including the calls to the disk). The watcher is called on "OVAsync" or
// one of its helpers.
//
// Ownership: the disk and the watcher are the owner's and outlive the queue;
// entries, listings and reports returned are new objects the caller deletes.
//
// Failures: OVException. Queueing throws 97 (no write access), 19 (missing
// path or source), 18 (existing destination without overwrite), 86 (a
// folder copied or moved into itself), 89 "fileSize >= 0", 16 and 23 (the
// local copy), 37 (a cancelled queueing write) and the database's codes;
// nothing is queued then. Reads throw 97, 19 "Wrong file name or
// directory.", 19 "Missing queued upload file" and what the disk throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk/OrvaneAPI.h"
#include "disk/cache/QueuedOperation.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"

class DirectoryEntry;
class DirectoryList;
class OrvaneBase;
class OVException;

class OrvaneAsync : public OrvaneAPI, public AsyncThread {
 public:
  // Name of the failed-uploads folder below the global cache directory.
  static constexpr const char* kFailedUploadsFolder = "FailedUploads";
  // The 1.0 client's queue journal in the file cache's folder: imported
  // once when the queue thread starts, then deleted.
  static constexpr const char* kLegacyQueueFile = "2._-tmp.queuedoperations_-log.file";
  // How long an accepted write waits at most for the flush that takes it
  // to the disk together with the others accepted meanwhile.
  static constexpr int kGroupCommitMilliseconds = 1000;
  // The note on a queued copy (port::SetFileNote) that holds its file's path.
  static constexpr const char* kCopyPathNote = "orvane.path";
  // Room kept free beside a queued copy on the cache folder's volume, for
  // the cache database and the copy's own blocks.
  static constexpr int64 kVolumeReserveBytes = 4194304;
  // How many queued operations of different files are carried out at once.
  static constexpr int kParallelOperations = 8;

  OrvaneAsync();
  // Stops first, then returns every queued record to the pool.
  ~OrvaneAsync() override;

  OrvaneAsync(const OrvaneAsync&) = delete;
  OrvaneAsync& operator=(const OrvaneAsync&) = delete;

  // Binds the configured disk (not owned), loads the stored rows, moves the
  // queued copies left without their operation to the failed-uploads folder
  // (each reported; failures are reported, not thrown) and starts "OVAsync".
  // Owner only, before the disk is used. Throws the database's codes.
  void Start(OrvaneBase* disk);
  // Ends "OVAsync": cancels the disk's running operations so that a
  // transfer ends, wakes and joins the thread. The operation it was carrying
  // out stays queued. Owner only.
  void Stop();
  // The manager's watcher (not owned; null: none).
  void SetWatcher(OrvaneAsyncWatcher* newWatcher) { watcher.store(newWatcher); }

  // Drops every queued operation as the runner takes it (a dropped write's
  // local copy is deleted); the queue accepts new work at once and works
  // normally again once it has run empty.
  void CancelQueuedOperations();

  // How long an operation waits for the store (or the host its upload goes
  // through) before it is shown: listed among the pending operations again
  // and reported as a warning naming the file and the failure, which its
  // success takes back. Any thread; operations already waiting keep the
  // time they started with.
  static constexpr std::chrono::seconds kWaitShownAfter{180};
  void SetWaitShownAfter(std::chrono::milliseconds after) { waitShownAfterMs.store(after.count()); }

  // Called by a runner each time it has taken an operation out of the
  // queue, before it looks whether the queue has run empty; tests hold the
  // runner there. null: none. Before Start only.
  using RemovedHook = void (*)(void* context);
  void SetRemovedHook(RemovedHook hook, void* context) {
    removedHook = hook;
    removedHookContext = context;
  }

  // ---- OrvaneAPI ---------------------------------------------------------------

  void CreateDirectoryW(const char* path, int logID) override;
  void ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool notActive, bool noCache,
                int logID) override;
  // Queues: noCache, bytesSent, etag, logID and jobConfig are not used. A
  // write of a file whose earlier write still waits in the queue (and that
  // nothing queued since involves) replaces that write where it stands.
  void WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool noCache,
                 bool notActive, const CStr* attributes, int64* bytesSent, CStr* etag, int logID,
                 BackupJobConfig* jobConfig) override;
  // Queues the empty file without waiting for the disk; returns false.
  bool CreateEmptyFile(const char* path, const CStr* attributes, int logID) override;
  DirectoryEntry* GetDirectoryEntry(const char* path) override;
  DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override;
  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                    int logID) override;
  void Delete(const char* path, int logID, BackupJobConfig* jobConfig) override;
  void CleanupArchive(int days) override;
  void StartConsistencyCheck() override;
  // The disk's running operations and the queued ones.
  CStr& GetOperationReportXML(CStr& out) override;
  // The queued operations that are not being carried out, and those that
  // have waited long for the store, as a pending report.
  OperationReport* GetActiveOperationReport(OperationReport* report) override;
  bool HasBucketAccess(unsigned mask) override;
  // Flushes every copy and row accepted so far (with those of the other
  // threads) and returns once they are on the disk. Throws 16 when a copy or
  // the database could not be flushed; they stay waiting for the next try.
  void SyncAcceptedWrites() override;
  // The disk's copies of stored files; the queued copies stay.
  int64 ReleaseCachedCopies(int64 bytes) override;

 protected:
  int ExecuteAsyncThread() override;

 private:
  struct ChangeStack;

  // Queue records (the caller holds the queue lock for the record-walking ones).
  QueuedOperation* NewRecord(int opType, const char* path, const char* srcPath, int64 fileSize,
                             const CStr* attributes);
  // mustSync false: the row's commit does not wait for the disk when the
  // calling thread defers the database's syncs.
  void AddQueuedOperation(QueuedOperation* record, bool mustSync = true);
  // carriedOut: the record's operation was carried out; its row's removal
  // then goes to the disk with the next group commit instead of at once (a
  // row lost in a power cut only has the operation carried out again, and a
  // write found already stored is not sent again).
  void RemoveQueuedOperation(QueuedOperation* record, bool carriedOut = false);
  void UpdateQueuedOperationAttributes(QueuedOperation* record, const CStr& attributes, bool attrSet);
  void Queue(int opType, const char* path, const char* srcPath);
  QueuedOperation* LeadingRunEnd();
  bool IsSupersededByLaterOperation(QueuedOperation* record, QueuedOperation** found);
  bool TakeQueuedAttributes(const char* path, CStr* attributes);
  bool FoldAttributes(const char* path, const CStr& attributes);
  // The queued write of path that a new write may replace where it stands
  // (null: none). The caller holds the queue lock.
  QueuedOperation* WaitingWriteOf(const char* path);
  // Writes a local copy of the data and queues its upload. placeholder: an
  // empty file whose content follows (CreateEmptyFile), queued without
  // waiting for the disk; otherwise the copy, and then its row, reach the
  // disk before this returns, and a waiting write of path takes the new
  // copy in its place instead of a second row.
  void QueueWrite(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool notActive,
                  const CStr* attributes, bool placeholder);
  // The disk's copies of stored files make way while the cache folder's
  // volume has less room than a local copy of size bytes needs (with
  // kVolumeReserveBytes beside it): they are only a cache, and the write
  // would fail for space. Never throws.
  void MakeRoomOnVolume(int64 size);

  // Views over the records from newest back to the oldest (null: only the disk).
  DirectoryEntry* GetDirectoryEntryInternal(const char* path, QueuedOperation* newest, CStr* source);
  DirectoryList* GetDirectoryListingInternal(const char* directory, QueuedOperation* newest);

  // Carrying out. RunQueuedOperations is the loop of "OVAsync" (idleTasks:
  // the cache clean-up while nothing is queued) and of each helper.
  void RunQueuedOperations(bool idleTasks);
  // The next operation that may start now, marked as carried out (null:
  // none may). mayRunBeside: the program was found online, so an operation
  // may start beside those already running.
  QueuedOperation* TakeNextRecord(bool mayRunBeside, bool* wouldRunBeside);
  // Wakes the runners waiting for a change of the queue.
  void WakeRunners();
  // The count of queue changes so far, and a wait until it differs from
  // seen (true), or until end or a stop (false).
  uint64 QueueChangesSeen();
  bool WaitForQueueChange(uint64 seen, std::chrono::steady_clock::time_point end);
  bool ExecuteQueuedOperation(QueuedOperation* record);
  void CarryOut(QueuedOperation* record, int64* bytesSent);
  void UploadQueuedFile(const char* localName, const char* path, const CStr* attributes, int64* bytesSent);
  // Whether the disk already holds path with the size and content MD5 of
  // the open local copy (read, then rewound) and every attribute the write
  // carries; false when it cannot tell. Never throws.
  bool IsAlreadyStored(const char* path, FILE* file, int64 size, const CStr* attributes);
  bool MoveToFailedUploads(const char* name, const char* shownPath, const std::function<int(const char*)>& moveTo);
  void KeepFailedUpload(QueuedOperation* record);
  void KeepOrphanedCopies();
  void ImportLegacyQueue();

  // Group commit. NoteUnflushed records an accepted copy (by its file path;
  // empty: a row only) and wakes "OVFlush", which waits up to
  // kGroupCommitMilliseconds for more, then FlushAccepted: every copy
  // flushed, then the database's log once. False (errno set) on a failure;
  // what failed stays waiting.
  void NoteUnflushed(const CStr& copyPath);
  // Whether a queued write's copy holds fewer bytes than the write (it lost
  // data in a power cut before the flush). False when it cannot tell.
  bool IsCutShort(QueuedOperation* record);
  void FlushLoop();
  bool FlushAccepted();

  OrvaneBase* disk;
  std::atomic<OrvaneAsyncWatcher*> watcher;
  bool started;
  QueuedOperationList queue;
  // Counts the changes of the queue a waiting runner wakes for (a record
  // added or gone, one given back, a stop), under runLock.
  std::mutex runLock;
  std::condition_variable runWake;
  uint64 queueChanges = 0;
  // How many records the runners carry out now, under the queue lock.
  int running = 0;
  std::atomic<bool> cleared;
  std::atomic<int64> waitShownAfterMs{std::chrono::milliseconds(kWaitShownAfter).count()};
  RemovedHook removedHook = nullptr;
  void* removedHookContext = nullptr;
  QueuedOperationPool recordPool;

  // Group commit state, under flushLock. accepted counts the writes noted,
  // flushed how many of them (in order) are on the disk.
  std::mutex flushLock;
  std::condition_variable flushWake;
  std::condition_variable flushDone;
  std::vector<std::string> unflushedCopies;
  uint64 accepted = 0;
  uint64 flushed = 0;
  bool flushAsked = false;
  bool flushStopping = false;
  // When the oldest write not yet flushed was accepted.
  std::chrono::steady_clock::time_point oldestUnflushed;
  // Failed flushes so far, and the errno of the last one.
  uint64 flushFailures = 0;
  int lastFlushError = 0;
  // One flush at a time: "OVFlush" or a caller when the thread is not running.
  std::mutex flushRun;
  std::thread flusher;
};
