// SyncFileSystemEvent: one change that the sync engine has seen, local or on
// an online disk, with the changed entry's path in both forms.
//
// Local paths are this system's own ('/' separators); online-disk paths use
// '/' too. A local root and a remote root pair the two sides: the part of a
// path below one root is the same below the other.
//
// Thread rule: a plain value; every observer gets its own heap copy and owns
// it. Nothing here throws except an allocation failure.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

// Kind of entry (fse): 0 when the entry is gone.
enum SyncFileSystemEntry {
  fseNone = 0,
  fseFolder = 1,
  fseFile = 2,
};

// What happened (action).
enum SyncFileSystemAction {
  kSyncActionNone = 0,
  kSyncActionModified = 1,
  kSyncActionRemoved = 2,
  kSyncActionRenamed = 3,
  kSyncActionAdded = 4,
};

// The form in which an event's paths were given (side).
enum SyncPathSide {
  kSyncSideLocal = 1,
  kSyncSideRemote = 2,
};

// Both forms of path: side kSyncSideLocal takes path as the local form and
// puts remoteRoot in place of its first strlen(localRoot) bytes for the
// remote form; kSyncSideRemote the other way round. Callers pass paths that
// lie under the root concerned; a shorter path keeps no tail.
void ConvertSyncPath(const char* path, int side, const char* localRoot, const char* remoteRoot, CStr* localPath,
                     CStr* remotePath);

struct SyncFileSystemEvent {
  SyncFileSystemEvent() = default;
  // Stores the four numbers and fills localPath and remotePath (SetPaths).
  SyncFileSystemEvent(int32 bucketID, int32 recursive, int32 fse, int32 action, const char* path, int32 side,
                      const char* localRoot, const char* remoteRoot);

  // Fills localPath and remotePath from path (ConvertSyncPath); side is kept.
  void SetPaths(const char* path, int32 side, const char* localRoot, const char* remoteRoot);
  // The same for the former paths of a rename.
  void SetOldPaths(const char* path, int32 side, const char* localRoot, const char* remoteRoot);

  // Same side, kind and action and the four paths equal byte for byte;
  // bucketID and recursive take no part.
  bool operator==(const SyncFileSystemEvent& other) const;
  bool operator!=(const SyncFileSystemEvent& other) const { return !(*this == other); }

  CStr localPath;
  CStr remotePath;
  CStr oldLocalPath;   // a rename's former local path; else empty
  CStr oldRemotePath;  // a rename's former online-disk path; else empty
  int32 bucketID = 0;  // the online disk whose sync folder holds the entry
  // Set when the whole folder is to be looked at again, subfolders that
  // exist on both sides included: the remote monitor's events, and local
  // changes that were lost (the system's queue overflowed or a folder could
  // not be watched).
  int32 recursive = 0;
  int32 fse = fseNone;
  int32 action = kSyncActionNone;
  int32 side = kSyncSideLocal;
};
