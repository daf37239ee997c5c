// The monitor's maintenance of one disk: its local caches and its keys.
#include "config/OVConfiguration.h"
#include "disk/OrvaneBulk.h"
#include "foundation/errors/OVException.h"
#include "manager/BucketManager.h"
#include "sync/SyncManager.h"

void BucketManager::ExpireClearCache(int cacheType, bool clear) {
  if (onlineDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  // The mounted drive's closed local copies and what the kernel holds of the
  // mount go first (unsent copies stay): they were read through the caches
  // that go next.
  FlushDriveCache();
  const bool directories = cacheType == kBothCaches || cacheType == kDirectoryCache;
  const bool files = cacheType == kBothCaches || cacheType == kFileCache;
  // Each of these reports its own failure, so the next one still runs.
  if (clear) {
    if (directories) onlineDisk->ClearDirectoryCache();
    if (files) onlineDisk->ClearFileCache();
  } else {
    if (directories) onlineDisk->ExpireDirectoryCache();
    if (files) onlineDisk->ExpireFileCache();
  }
  // What the caches said about the sync folders' online side is gone:
  // every sync folder of the disk is looked at again.
  if (syncManager != nullptr) syncManager->QueueAllFolders(false);
}

void BucketManager::RestartKeyManager() {
  if (onlineDisk == nullptr || bucketConfig == nullptr) {
    OV_THROW(xAssertFailed, "NULL != orvaneDisk && NULL != bucketConfig");
  }
  try {
    std::unique_lock<BucketManager::ListingGate> noListing(listingGate);
    onlineDisk->SetupKeyManager();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
