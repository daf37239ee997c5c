// OVFSInodeTable: the inode numbers the mounted drive hands the kernel, and
// the remote path behind each.
//
// The kernel names files by inode number; the online disk by path. Every
// entry the drive answers a lookup or a create with gets a number here, the
// same number for as long as the kernel remembers it, and a number is never
// given twice in one mount (so no generation counter is needed). A rename
// moves the path of the renamed node and of every node below it; an unlink
// detaches the path, so that a new file of the same name gets a new number
// while the kernel may still hold the old one.
//
// Thread rule: safe for concurrent use (one internal lock). Nothing throws
// except std::bad_alloc.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class OVFSInodeTable {
 public:
  // The kernel's number of the mount's root, whose path is "".
  static constexpr uint64_t kRootInode = 1;

  OVFSInodeTable();

  // The number of path, made when the path has none; adds one to the
  // kernel's lookup count of it (the count FORGET later takes back).
  uint64_t Lookup(const std::string& path);
  // The number of path, or 0 when it has none; counts nothing.
  uint64_t Find(const std::string& path) const;
  // The path of ino; false for a number that is not (or no longer) known.
  // A detached node still answers with the path it last had.
  bool GetPath(uint64_t ino, std::string* path) const;
  // Takes back nlookup of the kernel's references; a node without any is
  // forgotten. The root is never forgotten.
  void Forget(uint64_t ino, uint64_t nlookup);
  // The path no longer names the node (unlink, rmdir, or the target of a
  // rename that replaced it).
  void Detach(const std::string& path);
  // from and everything below it now live under to; a node that was at to
  // is detached first.
  void Rename(const std::string& from, const std::string& to);
  // Nodes known, the root included.
  size_t Size() const;
  // The paths of every attached node, the root's "" included.
  std::vector<std::string> Paths() const;

 private:
  struct Node {
    std::string path;
    uint64_t lookups = 0;
    bool attached = true;
  };

  mutable std::mutex lock_;
  std::unordered_map<uint64_t, Node> nodes_;
  std::unordered_map<std::string, uint64_t> byPath_;
  uint64_t next_ = kRootInode + 1;
};
