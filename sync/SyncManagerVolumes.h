// Which mounted file system holds a sync folder, remembered after each pass
// so that a folder whose file system has gone away is told apart from a
// folder the user removed.
//
// A sync folder on a removable disk or a network mount leaves, when the file
// system is not mounted, either nothing or an empty mount-point folder in
// its place. A pass that took that for an empty sync folder would create a
// fresh root and database there, and a pass that mirrors local to remote
// would then empty the online folder. So the mount point of the folder's
// file system is kept (in the key store, by the folder's path) after every
// pass; the pass takes a missing folder whose recorded file system is not
// mounted now for an absent volume.
//
// Thread rule: any thread. Nothing throws; the key store's failures leave
// no record (the folder is then treated as before: not absent).
#pragma once

#include "foundation/strings/CStr.h"

namespace SyncManagerVolumes {

// Remembers mountPoint for localRoot (one trailing '/' ignored); "" forgets
// it.
void RecordSyncRootVolume(const char* localRoot, const char* mountPoint);
// The recorded mount point ("" when none).
CStr GetRecordedSyncRootVolume(const char* localRoot);
// True when a file system is mounted at mountPoint now (this process's
// view of the mounts).
bool IsMounted(const char* mountPoint);

}  // namespace SyncManagerVolumes
