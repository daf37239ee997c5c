// What the monitor asks about the machine the service runs on (its folders
// and file systems, whether a folder can be written), the address under
// which a disk can be browsed here, and whether the vendor's internal
// network reaches the storage service.
//
// The folder queries act for the account the service serves: a service
// running as root takes on that account's file rights for the call, so the
// monitor sees and creates only what its user could see and create. A path
// must be absolute and UTF-8; a relative one would be taken from the
// service's own current folder, which means nothing to the caller.
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "backup/selection/CommonFolderInfo.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/TamberPort.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberUsers.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "net/HTTPResult.h"
#include "net/NXRequest.h"
#include "net/TamberHTTP.h"
#include "net/TamberOnlineCheck.h"

namespace {

// The internal-network test gives up when less than a byte a second
// arrives for this long.
constexpr unsigned kLorvexStallSeconds = 10;

// The identifier of the account whose rights the folder queries use: ""
// when that is this process's own account.
CStr LocalQueryAccountSID() {
  const uid_t owner = OrvaneManager::GetServiceOwner();
  if (owner == geteuid()) return CStr();
  return CStr::FromFormat("S-1-22-1-%u", static_cast<unsigned>(owner));
}

// The identifier of the account as a reader of mounted file systems (its
// own account included: the drive list asks every reader by name).
CStr DriveReaderSID() {
  return CStr::FromFormat("S-1-22-1-%u", static_cast<unsigned>(OrvaneManager::GetServiceOwner()));
}

bool IsAbsoluteUTF8Path(const char* path) { return path != nullptr && path[0] == '/' && IsValidUTF8(path); }

void RequireAbsoluteUTF8Path(const char* path) {
  if (path == nullptr || path[0] != '/') OV_THROW_FORMAT(xInvalidPath, "Not an absolute path: %s", path != nullptr ? path : "");
  if (!IsValidUTF8(path)) OV_THROW(xInvalidUTF8, "The path is not valid UTF-8");
}

// "/" and then the other mounted file systems the owner may read.
std::unique_ptr<DirectoryList> ListFileSystems() {
  auto listing = std::make_unique<DirectoryList>();
  const CStr reader = DriveReaderSID();
  std::unique_ptr<CommonFolderList> drives(GetPlatformDrivesList(reader));
  bool rootListed = false;
  for (int i = 0; i < drives->GetCount(); ++i) rootListed = rootListed || drives->GetAt(i)->path == "/";
  if (rootListed || CanUserReadPaths(reader, {"/"}).front()) listing->AddEntry("/", true, 0, 0, 0);
  for (int i = 0; i < drives->GetCount(); ++i) {
    const CStr& path = drives->GetAt(i)->path;
    if (path != "/") listing->AddEntry(path, true, 0, 0, 0);
  }
  return listing;
}

[[noreturn]] void ThrowListingFailure(const char* path, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      OV_THROW_FORMAT(xFileNotFound, "Folder not found: %s", path);
    case EACCES:
    case EPERM:
      OV_THROW_FORMAT(xAccessDenied, "Access denied: %s", path);
    default:
      OV_THROW_FORMAT(xFailed, "Unable to list %s (%d)", path, error);
  }
}

}  // namespace

std::unique_ptr<DirectoryList> OrvaneManager::GetDirectoryListing(int bucketID, const char* path) {
  // The store's answer takes a tenth of a second a folder and more: read
  // under the lock, every other call (and every other listing) would wait
  // for it. The disk's handle keeps it running meanwhile (a stop waits for
  // the handle), and the disk's own calls may run on several threads.
  std::shared_ptr<BucketManager> bucket;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
    bucket = FindBucketLocked(bucketID);
  }
  if (bucket == nullptr) return std::make_unique<DirectoryList>();
  try {
    return std::unique_ptr<DirectoryList>(bucket->GetDirectoryListing(path));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

std::unique_ptr<DirectoryList> OrvaneManager::GetLocalDirectoryListing(const char* path, bool includeFiles) {
  if (path == nullptr || path[0] == 0) return ListFileSystems();
  RequireAbsoluteUTF8Path(path);
  ScopedUserFileAccess access(LocalQueryAccountSID());
  if (access.Refused()) OV_THROW_FORMAT(xAccessDenied, "Access denied: %s", path);
  auto listing = std::make_unique<DirectoryList>();
  TFileFinder finder;
  for (TFoundFile* found = finder.FindFirst(path, "*", true, true); found != nullptr; found = finder.FindNext()) {
    const bool directory = found->IsDirectory();
    if (directory || includeFiles) listing->AddEntry(found->name, directory, found->size, found->modifiedTime, 0);
  }
  if (finder.GetLastError() != 0) ThrowListingFailure(path, finder.GetLastError());
  return listing;
}

bool OrvaneManager::CreateLocalDirectory(const char* path) {
  if (!IsAbsoluteUTF8Path(path)) return false;
  ScopedUserFileAccess access(LocalQueryAccountSID());
  if (access.Refused()) return false;
  if (FileExistsUTF8(path)) return false;
  return CreateDirUTF8(path);
}

bool OrvaneManager::DirectoryExistsUTF8(const char* path) {
  if (!IsAbsoluteUTF8Path(path)) return false;
  ScopedUserFileAccess access(LocalQueryAccountSID());
  return !access.Refused() && IsDirectoryUTF8(path);
}

bool OrvaneManager::IsDirectoryWriteableUTF8(const char* path) {
  if (!IsAbsoluteUTF8Path(path)) return false;
  ScopedUserFileAccess access(LocalQueryAccountSID());
  return !access.Refused() && IsDirectoryWritable(path);
}

CStr OrvaneManager::GetWebAccessURLByBucketID(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (FindBucketLocked(bucketID) == nullptr) return CStr();
  // The prefix is the display name: a name with a blank or '#' must still
  // make one address, as the drive mount's address does.
  const CStr prefix = URLEncode(GetMountPrefix(bucketID), false, false, kURLSafeCharacters);
  return CStr::FromFormat("http://localhost:%d%s/", GetServerPort(), static_cast<const char*>(prefix));
}

void OrvaneManager::RestartKeyManagerForBucketByID(int bucketID) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID)) bucket->RestartKeyManager();
}

bool OrvaneManager::RunSingleOnlineCheck(const char* packedProxy, OVException** lastException) {
  return TamberOnlineCheck::TestConnection(packedProxy != nullptr && *packedProxy != 0 ? packedProxy : nullptr,
                                           lastException);
}

bool OrvaneManager::TestLorvexConnection() {
  CStr storage;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig == nullptr) return false;
    for (BucketConfig* bucket = globalConfig->buckets.GetFirst(); bucket != nullptr;
         bucket = globalConfig->buckets.GetNext(bucket)) {
      if (bucket->GetAccountType() != kBucketAccountNimbox) continue;
      if (FindBucketLocked(bucket->bucketID.GetValue()) == nullptr) continue;
      storage = bucket->accessKey.GetValue();
      globalConfig->buckets.EndIteration();
      break;
    }
  }
  if (storage.IsEmpty()) return false;
  // A Nimbox disk's access key is its storage location, "host[:port]/path".
  const int slash = storage.Find('/');
  if (slash > 0) {
    CStr hostPart;
    storage.Left(slash, hostPart);
    storage = hostPart;
  }
  CStr host = NXRequest::GetLorvexHostPrefix();
  host += storage;
  try {
    TamberHTTP http;
    HTTPResult result;
    http.MakeGetRequest(result, true, host, "/", nullptr, kLorvexStallSeconds);
    return true;
  } catch (OVException&) {
    return false;
  }
}
