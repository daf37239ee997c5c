// Change notification for folder trees: one watcher watches any number of
// local folder trees and reports what changes below them, so that the sync
// engine learns of local edits without walking its folders.
//
// The watcher speaks in whole changes: a rename inside one tree is one
// change with both paths; an entry moved out of a tree is a removal and one
// moved in is an addition. When the system cannot say what changed (its
// queue of changes overflowed, or it refused to watch a folder) the watcher
// asks for the whole tree to be looked at again (kRescan); nothing is lost
// silently. Links are never followed: a link to a folder is an entry of its
// own, never a way out of the tree.
//
// Thread rule: one thread owns the watcher (AddTree, WaitForChanges and the
// destructor); Wake may be called from any thread. Nothing here throws except
// std::bad_alloc.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace port {

// One change below a watched tree. Paths are the tree's root as given to
// AddTree followed by the entry's place below it, joined with '/'.
struct TreeChange {
  enum Kind {
    kAdded,     // created, or moved into the tree
    kRemoved,   // deleted, or moved out of the tree
    kModified,  // contents or attributes (permissions, times, owner) changed
    kRenamed,   // moved within the tree: oldPath to path
    kRescan,    // changes were lost: look at the whole tree again (path: the root)
  };
  Kind kind = kModified;
  int tree = 0;  // the key given to AddTree
  std::string path;
  std::string oldPath;       // kRenamed only
  bool isDirectory = false;  // the entry is (or, removed, was) a folder
};

class TreeChangeWatcher {
 public:
  // Sets up the system's notification; IsOpen tells whether that worked.
  TreeChangeWatcher();
  // Stops every watch. The owner must have stopped the thread that waits.
  ~TreeChangeWatcher();
  TreeChangeWatcher(const TreeChangeWatcher&) = delete;
  TreeChangeWatcher& operator=(const TreeChangeWatcher&) = delete;

  // False when the system refused to set up notification; OpenError is its
  // errno then.
  bool IsOpen() const;
  int OpenError() const;

  // Watches root (a folder, given without a trailing '/') and every folder
  // below it, under key. Returns 0, or the errno for which root itself cannot
  // be watched (ENOENT, ENOTDIR, EACCES, ENOSPC, ...): the tree is then not
  // watched. A folder below root that the system refuses to watch does not
  // fail the call: the next WaitForChanges reports one kRescan of the tree.
  int AddTree(const std::string& root, int key);

  enum WaitResult {
    kChanges,  // changes holds at least one change
    kWoken,    // Wake was called (it stays signalled for every later wait)
    kFailed,   // the wait or the read failed; *error holds its errno
  };

  // Blocks until there are changes to report or Wake is called. changes is
  // cleared first and filled in the order the changes happened, except that
  // an entry moved out of a tree is reported after the other changes of the
  // same batch.
  WaitResult WaitForChanges(std::vector<TreeChange>* changes, int* error);

  // Ends the current and every later WaitForChanges with kWoken. Any thread.
  void Wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tests only: asked with the folder's path before each folder watch is set;
// a non-zero errno refuses that watch as the system would (ENOSPC when its
// limit of watches is reached). An empty function removes the hook. Any
// thread; applies to every watcher of the process.
void SetWatchRefusalForTesting(std::function<int(const std::string& folder)> refusal);

}  // namespace port
