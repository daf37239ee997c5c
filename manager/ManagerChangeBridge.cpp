/*
 * Routes calls that carry a bucket ID to the running disk of that ID. AddDisk and RemoveDisk keep
 * the map from ID to weak handle, and Find turns an entry into a strong handle that keeps the disk
 * alive for the length of one call. The lock covers only the map: calls into a disk are made after
 * it is released. A call for a disk that does not run does nothing, or returns false where there
 * is a result.
 */
#include "manager/ManagerChangeBridge.h"

#include <atomic>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "manager/BucketManager.h"
#include "net/TamberOnlineCheck.h"

namespace {

std::atomic<ManagerChangeBridge::OnlineTest> bridgeOnlineTest{nullptr};

}  // namespace

void ManagerChangeBridge::SetOnlineTest(OnlineTest test) { bridgeOnlineTest.store(test); }

void ManagerChangeBridge::AddDisk(int bucketID, const std::shared_ptr<BucketManager>& bucket) {
  std::lock_guard<std::mutex> hold(lock);
  disks[bucketID] = bucket;
}

void ManagerChangeBridge::RemoveDisk(int bucketID) {
  std::lock_guard<std::mutex> hold(lock);
  // A call that already has its handle from Find still finishes on the disk; only later lookups
  // miss it.
  disks.erase(bucketID);
}

std::shared_ptr<BucketManager> ManagerChangeBridge::Find(int bucketID) {
  std::lock_guard<std::mutex> hold(lock);
  auto found = disks.find(bucketID);
  // Null for an unknown ID and also for a disk already destroyed, whose expired entry may still be
  // in the map.
  return found == disks.end() ? nullptr : found->second.lock();
}

bool ManagerChangeBridge::IsProgramOnline() {
  // Read once, so that the pointer tested for null is the one called even if SetOnlineTest stores
  // another in between.
  OnlineTest test = bridgeOnlineTest.load();
  return test != nullptr ? test() : TamberOnlineCheck::Instance().CheckOnline(true, nullptr);
}

bool ManagerChangeBridge::PostRemoteFileChange(int bucketID, const FileChangeEvent& event) {
  std::shared_ptr<BucketManager> bucket = Find(bucketID);
  if (bucket == nullptr) return false;
  try {
    bucket->OnRemoteFileChange(event);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Sync: Remote directory change notification not posted to bucket.");
    return false;
  }
  return true;
}

// The disks have no kernel-mounted drive whose caches could be dropped
// until the drive joins the online-disk manager.
void ManagerChangeBridge::FlushDriveCache(int) {}

void ManagerChangeBridge::CancelSyncOperation(int bucketID) {
  if (std::shared_ptr<BucketManager> bucket = Find(bucketID)) bucket->CancelSyncOperation();
}

void ManagerChangeBridge::ResyncAllFolders(int bucketID) {
  if (std::shared_ptr<BucketManager> bucket = Find(bucketID)) bucket->ResyncAllFolders();
}

void ManagerChangeBridge::AddFileChangeObserver(int bucketID, FileChangeObserver* observer) {
  std::shared_ptr<BucketManager> bucket = Find(bucketID);
  if (bucket == nullptr) return;
  try {
    bucket->AddObserver(observer);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Sync: Could not watch the online disk for remote changes.");
  }
}

void ManagerChangeBridge::RemoveFileChangeObserver(int bucketID, FileChangeObserver* observer) {
  std::shared_ptr<BucketManager> bucket = Find(bucketID);
  if (bucket == nullptr) return;
  try {
    bucket->RemoveObserver(observer);
  } catch (OVException&) {
    // A disk that never started has no observers to leave.
  }
}

void ManagerChangeBridge::RemoveFileChangeObserverFromAll(FileChangeObserver* observer) {
  // Strong handles are collected under the lock and used after it, so a slow RemoveObserver holds
  // up no other caller of the bridge.
  std::vector<std::shared_ptr<BucketManager>> running;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& entry : disks) {
      if (auto bucket = entry.second.lock()) running.push_back(bucket);
    }
  }
  for (const auto& bucket : running) {
    try {
      bucket->RemoveObserver(observer);
    } catch (OVException&) {
      // As above.
    }
  }
}

void ManagerChangeBridge::OnEvent(void*, SyncFileSystemEvent* eventIn) {
  // Takes ownership at once: every path that does not reach release() deletes the event.
  std::unique_ptr<SyncFileSystemEvent> event(eventIn);
  if (event == nullptr) return;
  if (std::shared_ptr<BucketManager> bucket = Find(event->bucketID)) bucket->PostSyncFileSystemEvent(event.release());
}
