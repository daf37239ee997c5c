// WebDAV folders mounted into the file system through davfs2, so that an
// online disk served by the local WebDAV server shows up as a folder.
//
// The mount is made by root (the service) on behalf of one account: the
// files belong to that account, with modes 0700/0600 unless others are to
// read them (0755/0644). davfs2's daemon runs under its own account and
// logs on to the server with Basic credentials that are written into a
// private davfs2 secrets file (mode 0600, in a folder of mode 0700 owned
// by the mounting user), never passed on a command line, where any local
// user could read them in the process list.
//
// A process that is not root may mount only what /etc/fstab lets users
// mount; then the credentials are the account's own davfs2 settings.
//
// Every function may be called from any thread; none throws except an
// allocation failure. Failures are told by the result and a reason text.
#pragma once

#include <string>

#include "foundation/TamberTypes.h"

namespace port {

struct DavMountRequest {
  // The folder's URL, "http://127.0.0.1:2667/Disk/"; the secrets line is
  // keyed by the mount point, so the URL needs no escaping beyond its own.
  std::string url;
  // An absolute path without "." or ".." parts.
  std::string mountPath;
  // The account the files belong to.
  uint32 ownerUid = 0;
  uint32 ownerGid = 0;
  // Other accounts may list and read (never write).
  bool allowOthers = false;
  // The Basic credentials davfs2's daemon logs on with.
  std::string userName;
  std::string password;
  // A folder for this mount's davfs2 settings and secrets: created 0700 by
  // MountDav when missing and removed by UnmountDav.
  std::string settingsDirectory;
};

// True when the calling process may mount at mountPath: it is root, or
// /etc/fstab has a davfs line for mountPath with the "user" or "users"
// option. Otherwise false with the reason in *why.
bool MayMountDav(const std::string& mountPath, std::string* why);

// Mounts request.url at request.mountPath and waits (at most
// kDavMountWaitSeconds) for mount.davfs to report. As root the mount point
// must be a folder owned by the account, reached without symbolic links
// (a missing last folder is created for the account when its parent is the
// account's): root must not lay a folder of the account's choosing over
// one of the system's. False with the reason in *why when nothing was
// mounted; a mount already standing at the path is refused too.
bool MountDav(const DavMountRequest& request, std::string* why);

// The checks and preparation MountDav makes of its mount point, for any
// other file system that root mounts on behalf of an account (the drive's
// FUSE mount): a plain absolute path, a folder of the account reached
// without symbolic links (a missing last folder is created for the account
// when its parent is the account's), with nothing mounted on it. A process
// that is not root mounts for itself: only the plain path and the folder
// are checked. False with the reason in *why.
bool PrepareOwnedMountPoint(const std::string& mountPath, uint32 ownerUid, uint32 ownerGid, std::string* why);

// Unmounts the davfs2 file system at mountPath (its daemon writes back what
// it still holds first) and removes settingsDirectory (may be empty). True
// when nothing of ours is mounted there afterwards.
bool UnmountDav(const std::string& mountPath, const std::string& settingsDirectory, std::string* why);

// True when a davfs2 (FUSE) file system is mounted exactly at mountPath.
bool IsDavMounted(const std::string& mountPath);

// How long mount.davfs and umount may take before they count as failed.
constexpr int kDavMountWaitSeconds = 60;

}  // namespace port
