#include "sync/SyncManagerVolumes.h"

#include <mutex>
#include <string>

#include "foundation/port/RegistryStore.h"
#include "foundation/port/Volumes.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TRegistryKey.h"

namespace {

constexpr const char* kVolumeKey = "SOFTWARE\\Orvane\\SyncVolumes";

// One writer at a time within the process; the key store serialises
// processes itself.
std::mutex recordLock;

// Value names are compared without regard to case and limited in length, so
// a folder is named by the digest of its exact path.
CStr ValueNameOf(const char* localRoot) {
  CStr root(localRoot);
  while (root.Len() > 1 && root.LastChar() == '/') root.Truncate(root.Len() - 1);
  CStr digest;
  MD5HexOfCStr(root, digest);
  return digest;
}

}  // namespace

namespace SyncManagerVolumes {

void RecordSyncRootVolume(const char* localRoot, const char* mountPoint) {
  if (localRoot == nullptr) return;
  const char* value = mountPoint != nullptr ? mountPoint : "";
  const CStr name = ValueNameOf(localRoot);
  std::lock_guard<std::mutex> hold(recordLock);
  TRegistryKey key(HKEY_LOCAL_MACHINE, kVolumeKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  CStr known;
  // The store rewrites its whole file per write: skip the unchanged case,
  // which is every pass after the first.
  if (key.IsOpen() && key.GetString(name, known) && known == value) return;
  if (!key.IsOpen()) {
    if (value[0] == 0) return;
    TRegistryKey root(HKEY_LOCAL_MACHINE, nullptr, KEY_ALL_ACCESS);
    if (!root.CreateSubKey(kVolumeKey)) return;
    if (!key.Open(HKEY_LOCAL_MACHINE, kVolumeKey, KEY_QUERY_VALUE | KEY_SET_VALUE)) return;
  }
  key.SetString(name, value);
}

CStr GetRecordedSyncRootVolume(const char* localRoot) {
  CStr value;
  if (localRoot == nullptr) return value;
  const CStr name = ValueNameOf(localRoot);
  std::lock_guard<std::mutex> hold(recordLock);
  TRegistryKey key(HKEY_LOCAL_MACHINE, kVolumeKey, KEY_QUERY_VALUE);
  if (key.IsOpen()) key.GetString(name, value);
  return value;
}

bool IsMounted(const char* mountPoint) {
  if (mountPoint == nullptr) return false;
  // The same view of the mounts as the pass that recorded the mount point.
  if (std::string(mountPoint) == "/") return true;
  for (const port::MountedVolume& volume : port::ListMountedVolumes()) {
    if (volume.mountPoint == mountPoint) return true;
  }
  return false;
}

}  // namespace SyncManagerVolumes
