/*
 * Derives the second form of a changed path by swapping one root for the other. The constructor
 * and both setters go through ConvertSyncPath, so a rename's former paths follow the same rule as
 * its current ones.
 */
#include "sync/SyncFileSystemEvent.h"

#include <cstring>

void ConvertSyncPath(const char* path, int side, const char* localRoot, const char* remoteRoot, CStr* localPath,
                     CStr* remotePath) {
  const char* fromRoot = side == kSyncSideRemote ? remoteRoot : localRoot;
  const char* toRoot = side == kSyncSideRemote ? localRoot : remoteRoot;
  const size_t rootLength = std::strlen(fromRoot);
  const size_t pathLength = std::strlen(path);
  // Both sides separate with '/' here, so only the root changes; a local
  // name may hold '\', which is an ordinary character on this system.
  CStr other(toRoot);
  // With local root "/home/a" (7 bytes) and remote root "/b", local "/home/a/x.txt" keeps "/x.txt"
  // and becomes "/b/x.txt". A path equal to its root yields the bare other root; the length test
  // also stops the pointer from passing the end of a shorter path.
  if (pathLength > rootLength) other += path + rootLength;
  if (side == kSyncSideRemote) {
    *remotePath = path;
    *localPath = other;
  } else {
    *localPath = path;
    *remotePath = other;
  }
}

SyncFileSystemEvent::SyncFileSystemEvent(int32 bucketID, int32 recursive, int32 fse, int32 action, const char* path,
                                         int32 side, const char* localRoot, const char* remoteRoot)
    : bucketID(bucketID), recursive(recursive), fse(fse), action(action), side(side) {
  SetPaths(path, side, localRoot, remoteRoot);
}

void SyncFileSystemEvent::SetPaths(const char* path, int32 side, const char* localRoot, const char* remoteRoot) {
  this->side = side;
  ConvertSyncPath(path, side, localRoot, remoteRoot, &localPath, &remotePath);
}

void SyncFileSystemEvent::SetOldPaths(const char* path, int32 side, const char* localRoot, const char* remoteRoot) {
  // Replaces the one side value that SetPaths also writes, so the later call decides it for both
  // pairs.
  this->side = side;
  ConvertSyncPath(path, side, localRoot, remoteRoot, &oldLocalPath, &oldRemotePath);
}

bool SyncFileSystemEvent::operator==(const SyncFileSystemEvent& other) const {
  return side == other.side && fse == other.fse && action == other.action &&
         localPath.EqualsCStr(other.localPath) && remotePath.EqualsCStr(other.remotePath) &&
         oldLocalPath.EqualsCStr(other.oldLocalPath) && oldRemotePath.EqualsCStr(other.oldRemotePath);
}
