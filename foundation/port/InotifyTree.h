// The Linux side of ChangeNotification.h: the kernel's inotify records
// turned into tree changes. inotify watches single folders, so the tree
// keeps one watch per folder, adds watches as folders appear, pairs the two
// halves of a move by their cookie and keeps every watched folder's path up
// to date when a folder above it is renamed.
//
// Included by the port's implementation, its tests and the fuzz harness
// only, never above the port layer. The kernel is reached through
// InotifyCalls, so that the record handling runs without it.
//
// Thread rule: one thread at a time. Nothing here throws except
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/port/ChangeNotification.h"

namespace port {

// The calls the tree makes to the system.
class InotifyCalls {
 public:
  virtual ~InotifyCalls() = default;
  // Watches the folder path, through a link at path only with followLink
  // (a tree's root may be a link the user chose; nothing below it is
  // followed); the watch descriptor, or -errno.
  virtual int AddWatch(const std::string& path, bool followLink) = 0;
  virtual void RemoveWatch(int wd) = 0;
  // The entries of the folder path (name, is a folder; links are not
  // folders), followLink as above. False when it cannot be listed.
  virtual bool ListFolder(const std::string& path, bool followLink,
                          std::vector<std::pair<std::string, bool>>* entries) = 0;
};

// One record of the kernel's buffer.
struct InotifyRecord {
  int wd = 0;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;
};

// Splits a buffer read from an inotify descriptor into its records. Returns
// the number of bytes that formed whole records; a record whose declared
// name length runs past the end stops the walk there. A name is cut at its
// first NUL (the kernel pads names with NULs).
size_t ParseInotifyRecords(const uint8_t* data, size_t size, std::vector<InotifyRecord>* records);

// The watch mask of every folder.
uint32_t InotifyFolderMask();

class InotifyTree {
 public:
  explicit InotifyTree(InotifyCalls* calls) : calls_(calls) {}

  // Watches root and the folders below it. 0 or the errno of root's watch.
  int AddTree(const std::string& root, int key);

  // Turns the records of one read into changes (appended to out). The first
  // half of a move whose second half has not come yet stays pending. Calls
  // up to the next Finish must pass the same out, which they only append to.
  void Consume(const uint8_t* data, size_t size, std::vector<TreeChange>* out);

  bool HasPendingMoves() const { return !pending_.empty(); }

  // Pending first halves are moves out of the trees: removals. Then one
  // kRescan per tree that lost changes and has not had one since the last
  // call (a kRescan is reported where the loss was seen, so that it comes
  // before the changes after it).
  void Finish(std::vector<TreeChange>* out);

  // For tests: the folders watched now, as (tree, path), sorted.
  std::vector<std::pair<int, std::string>> WatchedFolders() const;

 private:
  struct Folder {
    int tree;
    std::string path;
  };
  struct PendingMove {
    uint32_t cookie;
    int tree;
    std::string path;
    bool isDirectory;
    size_t position;  // where in the caller's changes the move happened
  };

  void Handle(const InotifyRecord& record, std::vector<TreeChange>* out);
  // Watches path and the folders below it for tree. With report, every
  // entry found below path is reported as added: they may have appeared
  // before the watch that would have told. A refused folder's kRescan goes
  // to out right away, or to the next Finish when out is null.
  void WatchSubtree(int tree, const std::string& path, bool report, std::vector<TreeChange>* out);
  // Appends tree's kRescan to out (not null) when it lost changes and has
  // had none since the last Finish.
  void ReportRescan(int tree, std::vector<TreeChange>* out);
  // Adds the watch of one folder; false when it is not watched.
  bool WatchFolder(int tree, const std::string& path);
  // Forgets path and the folders below it in tree; watches nobody else
  // uses are removed.
  void ForgetSubtree(int tree, const std::string& path);
  void RenameSubtree(int tree, const std::string& from, const std::string& to);
  void DropTree(int tree);
  // After an overflow: every tree is walked again and watches of folders no
  // longer found are removed.
  void Rewalk();

  InotifyCalls* calls_;
  std::map<int, std::string> roots_;  // tree key -> root
  std::unordered_map<int, std::vector<Folder>> folders_;  // watch descriptor -> its folders
  std::vector<PendingMove> pending_;
  std::set<std::pair<int, std::string>> refused_;  // (tree, folder) the system refused to watch
  std::set<int> rescan_;    // trees that lost changes
  std::set<int> reported_;  // trees whose kRescan went out since the last Finish
};

}  // namespace port
