// DeleteBucketTask: deletes an online disk kept in the user's own Amazon S3
// account, on its own thread "DeleteBucketTask": every object of the disk,
// then its bucket. The manager keeps it in its task list, which reports it
// (operation type 21: objects deleted of objects counted) and drops it once
// the thread has ended.
//
// A 2.0 disk of an own account is a prefix ("ov2-<hash>-us/<name>") of a
// bucket that every other 2.0 disk of the account shares. Only the objects
// below that prefix are deleted, and the shared bucket goes only when no
// object of any disk is left in it. A run that leaves objects of the disk
// behind is reported as failed, never as done.
//
// While the program is offline the deletion waits (before each batch of
// objects and before every retry) and goes on with the next object once it
// is online; waiting for the network does not use up an object's retries.
// The objects of a batch are deleted by a few threads at once.
//
// Ownership: the task owns its request. Thread rule: DeleteBucket once, on
// the owner's thread; the ManagerTask queries from any thread (they read
// single atomic values); Shutdown from the owner.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "backup/jobs/ManagerTask.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "net/S3Request.h"

// What a request to an own Amazon S3 account needs, copied out of the
// configuration so the request can run without the manager's lock.
struct S3AccountAccess {
  CStr accessKey;
  CStr secretKey;
  CStr proxyURL;          // "" for none
  CStr endpointHost;      // "" for the public endpoint
  bool useSSL = true;

  // Sets keys, endpoint, TLS and proxy on request (before SetBucket).
  void ApplyTo(S3Request& request) const;
};

class DeleteBucketTask : public ManagerTask, private AsyncThread {
 public:
  // A failing delete (object or bucket) is tried this many times more; the
  // n-th retry waits n seconds first.
  static constexpr int kMaxRetries = 10;
  // The offline wait looks at the online state this often.
  static constexpr int kOnlinePollMilliseconds = 1000;
  // Listed objects are deleted in batches of this many, each batch by this
  // many threads at once.
  static constexpr size_t kDeleteBatch = 256;
  static constexpr int kDeleteThreads = 8;

  DeleteBucketTask();
  ~DeleteBucketTask() override;
  DeleteBucketTask(const DeleteBucketTask&) = delete;
  DeleteBucketTask& operator=(const DeleteBucketTask&) = delete;

  // Addresses bucketName ("bucket" or "bucket/prefix") through access (asks
  // the bucket's region) and starts the thread. Throws the storage codes of
  // the region request and 29 for a name too long, with this location
  // added; the caller deletes the task then.
  void DeleteBucket(const S3AccountAccess& access, const char* bucketName);

  // ManagerTask.
  void CancelActiveOperation() override { RequestStop(); }
  bool IsActive() override { return IsRunning(); }
  void GetActiveOperationReport(OperationReport& report) override;
  int GetActiveOperationID() override { return operationID; }
  void Shutdown() override { StopAndWait(); }
  int GetTaskType() override { return kTaskTypeDeleteBucket; }

  const CStr& GetBucketName() const { return bucketName; }
  int GetTotalObjects() const { return totalObjects.load(); }
  int GetDeletedObjects() const { return deletedObjects.load(); }
  // True once a run has ended with the disk's objects (and a whole-bucket
  // disk's bucket) gone; false while running and after a failed run.
  bool Succeeded() const { return succeeded.load(); }

  // Test seams, process-wide: whether the program is online (null: a
  // forced check of the process-wide online check), and the pause between
  // retries (null: the real sleep, cut short by a stop).
  using OnlineTest = bool (*)();
  static void SetOnlineTest(OnlineTest test);
  using PauseFunction = void (*)(int milliseconds);
  static void SetPauseFunction(PauseFunction pause);

 private:
  int ExecuteAsyncThread() override;
  static bool OnListedObject(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                             void* task);
  bool HandleObject(const char* name);
  // Deletes the batch collected so far; false when a stop was asked for.
  bool DeleteBatch();
  // Deletes one object, retrying; false only when a stop was asked for
  // while waiting. An object that cannot be deleted is reported and left.
  bool DeleteObject(const char* name);
  // False only when a stop was asked for while waiting.
  bool WaitUntilOnline();
  void Pause(int milliseconds);
  // The objects left below the disk's prefix (at most a page), or of the
  // whole bucket with wholeBucket.
  bool AnyObjectLeft(S3Request& on);
  // Deletes the bare bucket (DELETE of the bucket itself), retrying; a
  // bucket that other disks still fill stays (false, not a failure).
  bool DeleteBareBucket(S3Request& bare);

  const int operationID;
  std::atomic<int> totalObjects{0};
  std::atomic<int> deletedObjects{0};
  std::atomic<int64> startTime{0};
  std::atomic<bool> succeeded{false};
  S3Request request;
  S3AccountAccess access;
  bool counting = false;
  std::vector<std::string> batch;
  bool prefixDisk = false;
  CStr bucketName;
  CStr displayName;
};
