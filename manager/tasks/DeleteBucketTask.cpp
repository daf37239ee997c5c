/*
 * Empties an online disk and then removes its bucket, on a background thread with short-lived
 * helper threads. DeleteBucket sets up the request before the thread starts. The thread lists the
 * disk twice through the same callback: the first pass only counts, the second collects names into
 * batches and deletes them. A last listing must come back empty before the bucket itself is
 * deleted. Progress is kept in atomic counters because reports read them from other threads, and a
 * stop request is checked between the steps.
 */
#include "manager/tasks/DeleteBucketTask.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "config/OnlineDiskNames.h"
#include "disk/ActiveOperation.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "net/TamberOnlineCheck.h"

namespace {

std::atomic<DeleteBucketTask::OnlineTest> onlineTest{nullptr};
std::atomic<DeleteBucketTask::PauseFunction> pauseFunction{nullptr};

bool CountObject(bool isPrefix, const char*, int64, int64, const char*, void* count) {
  if (!isPrefix) ++*static_cast<int*>(count);
  // One object is enough to know the bucket is not empty.
  return false;
}

}  // namespace

void S3AccountAccess::ApplyTo(S3Request& request) const {
  if (!endpointHost.IsEmpty()) request.SetEndpointHost(endpointHost);
  request.SetKeys(accessKey, secretKey);
  request.SetUseSSL(useSSL);
  request.SetProxyServer(proxyURL);
}

void DeleteBucketTask::SetOnlineTest(OnlineTest test) { onlineTest.store(test); }
void DeleteBucketTask::SetPauseFunction(PauseFunction pause) { pauseFunction.store(pause); }

DeleteBucketTask::DeleteBucketTask() : AsyncThread("DeleteBucketTask"), operationID(ActiveOperation::NextOperationID()) {}

// The thread must be joined here, in the derived destructor: it uses this class's members, which
// are gone by the time the base class destructor runs.
DeleteBucketTask::~DeleteBucketTask() { StopAndWait(); }

void DeleteBucketTask::DeleteBucket(const S3AccountAccess& accountAccess, const char* name) {
  try {
    startTime = GetCurrentUnixTime();
    access = accountAccess;
    bucketName = name != nullptr ? name : "";
    displayName = GetDisplayNameFromBucketName(bucketName, access.accessKey, 0);
    // A slash at index 0 does not count, since no bucket name would stand before it. For
    // "ov2-x-us/docs" the slash is at index 8, and the first 8 characters name the shared bucket.
    prefixDisk = bucketName.Find('/') > 0;
    access.ApplyTo(request);
    request.SetBucket(bucketName, request.IsBucketUS(bucketName));
    // The fields above are plain members without a lock, so they have to be complete before the
    // thread starts.
    StartAsyncThread(false);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void DeleteBucketTask::GetActiveOperationReport(OperationReport& report) {
  if (!IsRunning()) return;
  report.AddEntry(kOpDeleteBucket, operationID, displayName, totalObjects.load(),
                  static_cast<int>(GetCurrentUnixTime() - startTime.load()), deletedObjects.load());
}

// The stop is tested before the online state in each round, so a requested stop wins even when the
// program is online.
bool DeleteBucketTask::WaitUntilOnline() {
  for (;;) {
    if (IsStopRequested()) return false;
    OnlineTest test = onlineTest.load();
    const bool online = test != nullptr ? test() : TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
    if (online) return true;
    Pause(kOnlinePollMilliseconds);
  }
}

void DeleteBucketTask::Pause(int milliseconds) {
  PauseFunction pause = pauseFunction.load();
  if (pause != nullptr) {
    // An installed function replaces the sleep that a stop cuts short, so callers test for a stop
    // themselves afterwards.
    pause(milliseconds);
  } else {
    SleepUnlessStopping(milliseconds);
  }
}

bool DeleteBucketTask::OnListedObject(bool isPrefix, const char* name, int64, int64, const char*, void* task) {
  if (isPrefix) return true;
  return static_cast<DeleteBucketTask*>(task)->HandleObject(name);
}

bool DeleteBucketTask::HandleObject(const char* name) {
  if (counting) {
    if (!WaitUntilOnline()) return false;
    ++totalObjects;
    return true;
  }
  batch.emplace_back(name);
  // Up to 255 collected names the listing just goes on. The 256th runs DeleteBatch, and a false
  // result from it ends the listing.
  return batch.size() < kDeleteBatch || DeleteBatch();
}

bool DeleteBucketTask::DeleteBatch() {
  if (batch.empty()) return !IsStopRequested();
  if (!WaitUntilOnline()) return false;
  // One request per object: the store answers a few at once much sooner
  // than one after the other. The request may be shared between threads.
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  // A batch of 3 gets 3 threads, a full one gets 8.
  const size_t threads = std::min(batch.size(), static_cast<size_t>(kDeleteThreads));
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The atomic increment gives each index to exactly one worker. Once stopped is set, the
      // others finish the object they are on and take no further one.
      for (size_t i = next++; i < batch.size() && !stopped; i = next++) {
        if (!DeleteObject(batch[i].c_str())) stopped = true;
      }
    });
  }
  // The workers refer to batch, next and stopped, so all must be joined before the batch is
  // cleared or the function returns.
  for (std::thread& worker : workers) worker.join();
  batch.clear();
  return !stopped && !IsStopRequested();
}

bool DeleteBucketTask::DeleteObject(const char* name) {
  int retries = 0;
  for (;;) {
    try {
      request.DeleteFileW(name);
      ++deletedObjects;
      return true;
    } catch (OVException& e) {
      if (retries >= kMaxRetries) {
        OV_ADD_CONTEXT(e);
        OV_REPORT_ERROR(3, 2, &e, "Error while deleting online disk object: %s", name);
        // Giving up on one object returns true so that the rest of the disk is still deleted; the
        // check after both passes then finds the leftover and fails the run.
        return true;
      }
    }
    ++retries;
    Pause(retries * 1000);
    if (IsStopRequested()) return false;
    OnlineTest test = onlineTest.load();
    const bool online = test != nullptr ? test() : TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
    if (!online) {
      // A store out of reach is waited for, not counted against the object.
      if (!WaitUntilOnline()) return false;
      // Takes back the increment made before the pause. With retries at 3, an offline failure
      // raises it to 4, waits 4 seconds and sets it back to 3.
      --retries;
    }
  }
}

bool DeleteBucketTask::AnyObjectLeft(S3Request& on) {
  int count = 0;
  on.GetObjectListCB("", CountObject, &count, nullptr, 1, nullptr);
  return count > 0;
}

bool DeleteBucketTask::DeleteBareBucket(S3Request& bare) {
  for (int attempt = 0;; ++attempt) {
    try {
      bare.DeleteEmptyBucket();
      return true;
    } catch (OVException& e) {
      // Another disk wrote into the shared bucket meanwhile: it stays.
      if (e.GetCode() == xHTTPBadResult && e.GetServerCode().Equals("BucketNotEmpty")) return false;
      if (attempt >= kMaxRetries || IsStopRequested()) OV_RETHROW(e);
    }
    Pause((attempt + 1) * 1000);
    if (!WaitUntilOnline()) OV_THROW(xOperationAborted, "Online disk deletion cancelled");
  }
}

int DeleteBucketTask::ExecuteAsyncThread() {
  try {
    // Both passes start over when the listing itself fails while the store
    // is out of reach; already deleted objects are simply not listed again.
    for (int pass = 0; pass < 2;) {
      counting = pass == 0;
      if (counting) {
        // A repeated counting pass lists from the beginning, so the old count must not be added
        // to.
        totalObjects = 0;
      } else {
        // Restarting the clock makes the reported time cover the deletion alone, without the
        // counting.
        startTime = GetCurrentUnixTime();
      }
      try {
        // Names collected before a listing broke off will be listed again and must not be in the
        // batch twice.
        batch.clear();
        request.GetObjectListCB("", OnListedObject, this, nullptr, 0, nullptr);
        // The callback deletes full batches only. Of 600 objects it handles 512, and the last 88
        // are deleted here.
        if (!counting) DeleteBatch();
        ++pass;
      } catch (OVException& e) {
        OnlineTest test = onlineTest.load();
        const bool online = test != nullptr ? test() : TamberOnlineCheck::Instance().CheckOnline(false, nullptr);
        // With the store in reach the listing error is a real one, so it goes to the outer handler
        // and ends the run. Otherwise pass is unchanged and the same pass runs again.
        if (online || IsStopRequested()) OV_RETHROW(e);
        if (!WaitUntilOnline()) break;
      }
      if (IsStopRequested()) break;
    }
    if (IsStopRequested()) {
      OV_DEBUG_PRINT(3, "Deletion of online disk %s cancelled", static_cast<const char*>(bucketName));
      return 0;
    }
    if (AnyObjectLeft(request)) {
      OV_THROW_FORMAT(xFailed, "Objects of online disk %s could not be deleted", static_cast<const char*>(bucketName));
    }
    const int slash = bucketName.Find('/');
    if (!prefixDisk) {
      DeleteBareBucket(request);
    } else {
      // The disk's prefix is empty now. The bucket around it goes only when
      // no other disk has anything in it; the store refuses to delete a
      // bucket that is not empty, which covers a disk created meanwhile.
      CStr bare;
      bucketName.Left(slash, bare);
      S3Request whole;
      access.ApplyTo(whole);
      whole.SetBucket(bare, whole.IsBucketUS(bare));
      if (!AnyObjectLeft(whole)) DeleteBareBucket(whole);
    }
    // Reached only when no object of the disk was left and no step threw; after a cancel or an
    // error the flag stays false.
    succeeded = true;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Error occurred while deleting online disk");
  }
  return 0;
}
