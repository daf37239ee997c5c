// The disk's drive mounted through FUSE: mapping, unmapping, cache flushes
// and the change notes that must reach the kernel.
#include <memory>

#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OrvaneBulk.h"
#include "drive/ovfs/OVFS.h"
#include "drive/ovfs/OVFSCache.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Users.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"

// Without a configuration record, or with one that has no owner, the driver counts as wanted. The
// installed check is made only when it is wanted, and MapDrive asks all this before it takes the
// drive lock.
bool BucketManager::UsesFileSystemDriver() const {
  const GlobalConfig* global = bucketConfig != nullptr ? bucketConfig->GetOwner() : nullptr;
  const bool wanted = global == nullptr || global->useFileSystemDriver.GetValue();
  return wanted && OVFS::IsDriverInstalled();
}

// The new OVFS stays in a local until it is mounted and has its cache limit; only then does it
// become drive, so the other methods here never meet a half-built one. The lock is held from the
// checks to the end, so change notes, flushes and UnmapDrive wait while a mount is under way.
bool BucketManager::MapDrive() {
  if (!UsesFileSystemDriver()) return false;
  std::lock_guard<std::recursive_mutex> guard(driveLock);
  const CStr mountPath = bucketConfig->networkDrive.GetMountPoint(OrvaneManager::GetPlatform());
  // These refusals are thrown only to be caught just below, so each is reported with the mount
  // path and ends in false. An existing drive is refused because replacing it would destroy an
  // OVFS that is in use.
  try {
    if (mountPath.IsEmpty()) OV_THROW(xDriveMapFailed, "No mount path is set for this online disk");
    if (drive != nullptr) {
      OV_THROW_FORMAT(xDriveMapFailed, "Drive %s is already mapped", static_cast<const char*>(mountPath));
    }
    if (workingDisk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
  } catch (OVException& e) {
    OV_REPORT_ERROR(2, 1, &e, "Could not connect drive %s", static_cast<const char*>(mountPath));
    return false;
  }
  try {
    const uint32 ownerUid = static_cast<uint32>(OrvaneManager::GetServiceOwner());
    port::UserAccount owner;
    // When the owner's account is not found, the uid number serves as the group too: uid 1000
    // without an account mounts with gid 1000.
    const uint32 ownerGid = port::FindUserById(ownerUid, owner) ? owner.gid : ownerUid;
    auto created = std::make_unique<OVFS>(bucketConfig->GetDisplayName(), bucketConfig->GetAccountType(), diskFormat,
                                          bucketConfig->GetCachePath(), workingDisk);
    created->Mount(mountPath, ownerUid, ownerGid, bucketConfig->linuxAllowOthers.GetValue());
    created->GetFileCache()->SetSizeLimit(OVFSCache::SizeLimitForSetting(bucketConfig->maxCacheSize.GetValue()));
    drive = std::move(created);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    try {
      // Thrown and caught at once: this wraps e in an outer exception naming the disk and the
      // mount path, so one report carries both.
      OV_THROW_INNER(xDriveMapFailed, &e,
                     static_cast<const char*>(CStr::FromFormat("Drive mapping failed for online disk \"%s\" at %s",
                                      static_cast<const char*>(bucketConfig->GetDisplayName()),
                                      static_cast<const char*>(mountPath))));
    } catch (OVException& failed) {
      OV_REPORT_ERROR(2, 2, &failed, "Failed to connect drive %s", static_cast<const char*>(mountPath));
    }
    return false;
  }
  OV_DEBUG_PRINT(5, "BucketManager: mounted \"%s\" at %s", static_cast<const char*>(bucketConfig->GetDisplayName()),
                 static_cast<const char*>(mountPath));
  return true;
}

// The drive is moved out under the lock but unmounted outside it, because the uploads can take
// long. From the move on the other methods find no drive and return at once, and a second call has
// nothing to do.
void BucketManager::UnmapDrive() {
  std::unique_ptr<OVFS> going;
  {
    std::lock_guard<std::recursive_mutex> guard(driveLock);
    going = std::move(drive);
  }
  if (going == nullptr) return;
  // Unmount uploads open modified files first; the cache keeps whatever
  // still fails as unsent copies for the next mount.
  going->Unmount();
  going.reset();
}

void BucketManager::FlushDriveCache() {
  std::lock_guard<std::recursive_mutex> guard(driveLock);
  if (drive == nullptr || !drive->IsMounted()) return;
  try {
    // Both steps share one try block: when the kernel's cache cannot be cleared, the local copies
    // are left as they are.
    drive->ClearDriverCache();
    drive->GetFileCache()->Clear();
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Exception thrown while clearing native driver cache.");
  }
}

// The lock is held through each note, so UnmapDrive cannot take the drive away in the middle of
// one.
void BucketManager::NotifyExternalFileChange(const char* path, const char* secondPath, int kind) {
  std::lock_guard<std::recursive_mutex> guard(driveLock);
  if (drive == nullptr) return;
  switch (kind) {
    case 1:
      drive->NotifyDirectoryChange(path, OVFS::kActionAdded);
      break;
    case 2:
      drive->NotifyDirectoryChange(path, OVFS::kActionRemoved);
      break;
    case 3:
      // A rename is told as two changes: from a.txt to b.txt, a.txt is removed and b.txt is
      // modified. Only this kind reads secondPath.
      drive->NotifyDirectoryChange(secondPath, OVFS::kActionRemoved);
      drive->NotifyDirectoryChange(path, OVFS::kActionModified);
      break;
    case 4:
      drive->NotifyDirectoryChange(path, OVFS::kActionModified);
      break;
    default:
      OV_THROW(xAssertFailed, "false");
  }
}

void BucketManager::NotifyDriveOfChange(const FileChangeEvent& event) {
  {
    // The lock is let go before the listing, so a slow answer from the disk does not hold up
    // mapping or unmapping. The drive may vanish meanwhile; NotifyExternalFileChange looks again
    // for each note.
    std::lock_guard<std::recursive_mutex> guard(driveLock);
    if (drive == nullptr) return;
  }
  try {
    if (event.kind == FileChangeEvent::kDirectory && onlineDisk != nullptr) {
      // A failed listing is caught here on its own, so the folder's own path is still announced
      // below.
      try {
        std::unique_ptr<DirectoryList> listing(onlineDisk->GetDirectoryListing(event.path, nullptr));
        if (listing != nullptr) {
          for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
            // The listing tells what is there, not what changed, so each entry is announced as
            // added.
            NotifyExternalFileChange(entry->path, "", 1);
          }
        }
      } catch (OVException& e) {
        OV_ADD_CONTEXT(e);
        OV_REPORT_ERROR(2, 2, &e, "Error");
      }
    }
    int kind = 4;
    switch (event.action) {
      case FileChangeEvent::kCreated:
        kind = 1;
        break;
      case FileChangeEvent::kDeleted:
        kind = 2;
        break;
      case FileChangeEvent::kMoved:
        kind = 3;
        break;
      default:
        kind = 4;
        break;
    }
    NotifyExternalFileChange(event.path, event.sourcePath, kind);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

CStr BucketManager::GetDriveMountPath() {
  std::lock_guard<std::recursive_mutex> guard(driveLock);
  return drive != nullptr ? drive->GetMountPath() : CStr();
}

// The lock covers only reading the pointer. UnmapDrive deletes the object, so a caller must not
// use the result across an unmap.
OVFS* BucketManager::GetDrive() {
  std::lock_guard<std::recursive_mutex> guard(driveLock);
  return drive.get();
}
