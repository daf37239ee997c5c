// The offline queue over the path-named test format, with an "offline" the
// tests switch on and off: the disk's storage and the online check are
// pointed at a closed port of 127.0.0.1 and then back at the local store
// and at a small local server that answers the online check with "OK" (the
// store itself keeps running for the other tests of the run).
//
// AsyncFixture gives each test a bucket of its own and a cache folder that
// survives closing and reopening the disk, so a test can restart the queue
// while offline and see what cache.db kept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk/OrvaneAsync.h"
#include "disk/tests/support/StoreTestDisk.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace disktest {

inline constexpr const char* kClosedPort = "127.0.0.1:1";

// The test format, startable while the store is out of reach, counting the
// uploads the queue asks for.
class QueueTestDisk : public StoreTestDisk {
 public:
  explicit QueueTestDisk(const objectstore::ObjectStoreEnv& env) : StoreTestDisk(env) {}

  std::atomic<int> writeCalls{0};
  // With holdUpload, an upload above 1 MiB stops after its first piece until its
  // running operation is cancelled (a stop); uploadHeld tells it got there.
  std::atomic<bool> holdUpload{false};
  std::atomic<bool> uploadHeld{false};
  // While gateClosed, an upload waits at its start. inFlight: the uploads
  // under way (waiting ones included), mostInFlight: the most at once.
  std::atomic<bool> gateClosed{false};
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};

  // The starts and ends of the uploads ("write"), attribute changes ("attr")
  // and folders made ("mkdir") in the order they happened, each as
  // "<start|end> <kind> <path> [<size>]".
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(eventLock);
    return events;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> hold(eventLock);
    events.clear();
  }

  void CreateDirectoryW(const char* path, int logID) override {
    Note("start mkdir " + std::string(path));
    StoreTestDisk::CreateDirectoryW(path, logID);
    Note("end mkdir " + std::string(path));
  }

  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override {
    Note("start attr " + std::string(path));
    StoreTestDisk::SetFileAttributesW(path, attributes, logID);
    Note("end attr " + std::string(path));
  }

  // As the format's set-up, without the bucket check that needs the store.
  void StartOffline(BucketConfig* config) {
    Storage().SetBucket(config->bucketName.GetValue(), true);
    OpenLocalCaches(config);
  }

  void WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool noCache,
                 bool notActive, const CStr* attributes, int64* bytesSent, CStr* etag, int logID,
                 BackupJobConfig* jobConfig) override {
    ++writeCalls;
    HeldSource held{this, getData, context, 0};
    if (holdUpload && size > 1048576) {
      getData = GiveHeld;
      context = &held;
    }
    const std::string what = "write " + std::string(path) + " " + std::to_string(size);
    Note("start " + what);
    const int now = ++inFlight;
    for (int most = mostInFlight.load(); now > most && !mostInFlight.compare_exchange_weak(most, now);) {
    }
    while (gateClosed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    try {
      StoreTestDisk::WriteFile(path, size, getData, context, noCache, notActive, attributes, bytesSent, etag, logID,
                               jobConfig);
    } catch (...) {
      --inFlight;
      Note("end " + what);
      throw;
    }
    --inFlight;
    Note("end " + what);
  }

 private:
  struct HeldSource {
    QueueTestDisk* disk;
    OrvaneWriteCallback getData;
    void* context;
    int pieces;
  };

  void Note(std::string event) {
    std::lock_guard<std::mutex> hold(eventLock);
    events.push_back(std::move(event));
  }

  std::mutex eventLock;
  std::vector<std::string> events;

  bool AnyOperationCancelled() {
    ActiveOperationList& list = GetActiveOperationList();
    bool cancelled = false;
    list.Lock();
    for (ActiveOperation* op = list.GetHead(); op != nullptr; op = op->next[0]) cancelled = cancelled || op->IsCancelled();
    list.Unlock();
    return cancelled;
  }

  static bool GiveHeld(char* buffer, int* length, int capacity, void* context) {
    HeldSource* held = static_cast<HeldSource*>(context);
    if (held->pieces++ == 1) {
      held->disk->uploadHeld = true;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!held->disk->AnyOperationCancelled() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held->getData(buffer, length, capacity, held->context);
  }
};

// Waits for condition, polling, up to a generous bound; true when it held.
inline bool WaitFor(const std::function<bool()>& condition, int seconds = 180) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

class AsyncFixture : public ::testing::Test, protected StoreBucket {
 protected:
  void SetUp() override {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    ASSERT_TRUE(env.loaded) << env.error;
    storeHost = env.S3Host();
    checkServer = std::make_unique<FolderHTTPServer>(checkRoot.path());
    ASSERT_TRUE(checkServer->ok()) << "python3 http.server did not start";
    ASSERT_TRUE(ServeOnlineCheck(*checkServer));
    const std::string error = CreateBucket(cacheRoot.path());
    ASSERT_TRUE(error.empty()) << error;
    // Listings the disk has seen stay trusted, so the views work offline.
    config.cacheCheckInterval.SetValue(-1);
    OpenDisk(false);
  }

  void TearDown() override { CloseDisk(); }

  void OpenDisk(bool offline) {
    disk = std::make_unique<QueueTestDisk>(objectstore::GetObjectStoreEnv());
    if (offline) {
      TamberOnlineCheck::SetCheckHost(kClosedPort);
      TamberOnlineCheck::Instance().SetOffline();
      disk->Storage().SetEndpointHost(kClosedPort);
      disk->StartOffline(&config);
    } else {
      disk->SetInitialConfiguration(&config, nullptr, nullptr);
    }
    queue = std::make_unique<OrvaneAsync>();
    queue->Start(disk.get());
  }

  void CloseDisk() {
    if (queue != nullptr) {
      queue->SetWatcher(nullptr);
      queue->Stop();
      queue.reset();
    }
    if (disk != nullptr) {
      disk->Shutdown();
      disk.reset();
    }
  }

  // Only while the queue is idle or offline: the request is re-pointed.
  void GoOffline() {
    // The root listing is in the directory cache before the store goes.
    DirectoryListHolder root(disk->GetDirectoryListing("", nullptr));
    TamberOnlineCheck::SetCheckHost(kClosedPort);
    TamberOnlineCheck::Instance().SetOffline();
    disk->Storage().SetEndpointHost(kClosedPort);
    disk->Storage().SetBucket(bucket.c_str(), true);
  }

  void GoOnline() {
    disk->Storage().SetEndpointHost(storeHost.c_str());
    disk->Storage().SetBucket(bucket.c_str(), true);
    ServeOnlineCheck(*checkServer);
  }

  // Rows of "queuedoperations" in the disk's cache.db.
  int StoredRows() {
    QueuedOperationList rows;
    QueuedOperationPool pool(10, 25);
    disk->GetCacheDB().GetQueuedOperations(rows, pool);
    int count = 0;
    while (QueuedOperation* row = rows.RemoveHead()) {
      ++count;
      pool.Put(row);
    }
    return count;
  }

  bool WaitUntilDrained(int seconds = 300) {
    return WaitFor([this] { return StoredRows() == 0 && !disk->IsActive(); }, seconds);
  }

  // What the store holds as the object of a file path ("" when missing).
  std::string StoredObject(const char* path, bool* exists = nullptr) {
    std::string out;
    if (exists != nullptr) *exists = true;
    try {
      admin.ReadFile(FileObjectName(path), CollectObject, IgnoreHeaders, &out, 0);
    } catch (OVException& e) {
      if (exists != nullptr) *exists = false;
      if (exists == nullptr) ADD_FAILURE() << "read of " << path << ": " << static_cast<const char*>(e.GetChainText());
    }
    return out;
  }

  // Names in a directory of the queue's view, sorted.
  std::vector<std::string> ViewNames(OrvaneAPI& view, const char* path, bool* found = nullptr) {
    std::vector<std::string> names;
    DirectoryListHolder listing(view.GetDirectoryListing(path, found));
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry))
      names.emplace_back(std::string(entry->GetFileName()) + (entry->isDirectory ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string storeHost;
  testenv::TempDir checkRoot;
  std::unique_ptr<FolderHTTPServer> checkServer;
  testenv::TempDir cacheRoot;
  std::unique_ptr<QueueTestDisk> disk;
  std::unique_ptr<OrvaneAsync> queue;

 private:
  static void IgnoreHeaders(int, int64, const CStr&, void*) {}
  static void CollectObject(const char* data, int length, const HTTPWriteInfo* info) {
    static_cast<std::string*>(info->writeData)->append(data, static_cast<size_t>(length));
  }
};

}  // namespace disktest
