/*
 * Judges a path by the file system type of the mount that holds it. IsExcluded reads the table and
 * passes its text to IsExcludedIn, which picks the deepest mount at or above the path and gives
 * its type to IsExcludedType. The table's text is not kept, so a mount made between two calls
 * counts in the second.
 */
#include "shellext/core/MountRules.h"

#include <fstream>
#include <sstream>

#include "foundation/port/Volumes.h"

namespace {

bool IsAtOrBelow(const std::string& mountPoint, const std::string& path) {
  // The root needs its own case: for "/home" the test below would look for '/' at index 1 and find
  // 'h'.
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  // The prefix must end at a component: "/mnt/a" covers "/mnt/a/x" but not "/mnt/ab".
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

MountRules::MountRules(std::string mountInfoPath) : mountInfoPath(std::move(mountInfoPath)) {}

bool MountRules::IsExcludedType(const std::string& fsType) {
  static const char* const kNetworkTypes[] = {"nfs",  "nfs4", "cifs",      "smb3", "smbfs", "9p",
                                              "ceph", "afs",  "glusterfs", "fuse.glusterfs",
                                              "fuse.sshfs", "davfs", "fuse.davfs2", "ncpfs"};
  if (fsType == "fuse.orvane") return true;
  for (const char* type : kNetworkTypes) {
    if (fsType == type) return true;
  }
  return false;
}

bool MountRules::IsExcludedIn(std::string_view mountInfo, const std::string& path) {
  const port::MountInfoEntry* best = nullptr;
  // best points into this vector, so it must stay unchanged until the return.
  const std::vector<port::MountInfoEntry> entries = port::ParseMountInfo(mountInfo);
  for (const port::MountInfoEntry& entry : entries) {
    // Equal lengths: the later mount on the same place is the one on top.
    if (IsAtOrBelow(entry.mountPoint, path) && (best == nullptr || entry.mountPoint.size() >= best->mountPoint.size()))
      best = &entry;
  }
  // Only the deepest mount decides: an ext4 mount at "/mnt/a" inside an nfs mount at "/mnt" leaves
  // "/mnt/a/x" allowed.
  return best != nullptr && IsExcludedType(best->fsType);
}

std::string MountRules::ReadTable() const {
  std::ifstream in(mountInfoPath);
  if (!in) return std::string();
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool MountRules::IsExcluded(const std::string& path) const { return IsExcludedIn(ReadTable(), path); }
