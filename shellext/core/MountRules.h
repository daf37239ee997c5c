// MountRules: whether a local path lies on a file system that gets neither
// emblems nor the share command: a network file system (its state is the
// server's, and looking at it may hang the file manager), or one of this
// program's own mounts of an online disk (its files are the online disk's,
// not a sync folder's). The path's mount is the longest mount point of
// /proc/self/mountinfo that is the path or a folder above it (a later mount
// on the same place hides an earlier one).
//
// Thread rule: any thread; the table is read again on every call. Nothing
// throws; an unreadable table excludes nothing.
#pragma once

#include <string>
#include <string_view>

class MountRules {
 public:
  // mountInfoPath: "/proc/self/mountinfo"; tests give fixtures.
  explicit MountRules(std::string mountInfoPath = "/proc/self/mountinfo");

  // True when path (absolute) lies on an excluded mount of the table.
  bool IsExcluded(const std::string& path) const;

  // The table's text, "" when it cannot be read; for callers that test many
  // paths at once with IsExcludedIn.
  std::string ReadTable() const;

  // The same over a given mountinfo text.
  static bool IsExcludedIn(std::string_view mountInfo, const std::string& path);

  // True for the network types (nfs, nfs4, cifs, smb3, 9p, ceph, glusterfs,
  // afs, fuse.sshfs, davfs, ...) and this program's own mounts: "fuse.orvane",
  // and its WebDAV mounts of 127.0.0.1, which are davfs like any other.
  static bool IsExcludedType(const std::string& fsType);

 private:
  std::string mountInfoPath;
};
